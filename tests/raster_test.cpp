// The raster helpers against the recording double, in this process: what
// reaches DrawMemImage, byte for byte, and what is refused before anything is
// read, allocated or sent.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "in_process.h"

using in_process::bridge;
using in_process::Call;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

using Helper = int32_t(PB_CALL *)(const void *, int32_t, int32_t);

enum class Kind { gray, bw, bw_reverse };

const char *name_of(Kind kind)
{
    switch (kind) {
    case Kind::gray:
        return "DrawGrayImage";
    case Kind::bw:
        return "DrawBWImage";
    case Kind::bw_reverse:
        return "DrawBWImageReverse";
    }
    return "?";
}

Helper helper(Kind kind)
{
    switch (kind) {
    case Kind::gray:
        return bridge().DrawGrayImage;
    case Kind::bw:
        return bridge().DrawBWImage;
    case Kind::bw_reverse:
        return bridge().DrawBWImageReverse;
    }
    return nullptr;
}

// What the client should get: the rows in reverse order, whole, complemented
// for DrawBWImage.
Bytes reference(const Bytes &rows, size_t stride, Kind kind)
{
    Bytes out;
    for (size_t end = rows.size(); stride != 0 && end != 0; end -= stride) {
        out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(end - stride),
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (kind == Kind::bw) {
        for (auto &byte : out) {
            byte = static_cast<unsigned char>(~byte);
        }
    }
    return out;
}

// The DrawMemImage call a helper should make, but for the buffer's address.
std::vector<std::string> expected_args(Kind kind, int32_t width, int32_t height, size_t size)
{
    return {"7",
            kind == Kind::gray ? "2" : "1",
            "0",
            "0",
            std::to_string(width),
            std::to_string(height),
            "97",
            "97",
            "buffer",
            std::to_string(size)};
}

// The recorded calls with DrawMemImage's buffer address replaced by "buffer",
// or by "null" when it was null.
std::vector<Call> recorded()
{
    auto calls = bridge().calls();
    for (auto &call : calls) {
        if (call.name == "DrawMemImage" && call.args.size() == 10) {
            call.args[8] = call.args[8] == "0x0" ? "null" : "buffer";
        }
    }
    return calls;
}

// Bytes that end right before an inaccessible page and start right after
// another: a helper reading one byte outside them faults.
class Guarded {
  public:
    explicit Guarded(const Bytes &bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t inner = (bytes.size() + page - 1) / page * page;
        length_ = inner + 2 * page;
        void *map = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            throw std::bad_alloc();
        }
        base_ = static_cast<unsigned char *>(map);
        if (inner != 0) {
            mprotect(base_ + page, inner, PROT_READ | PROT_WRITE);
            data_ = base_ + page + inner - bytes.size();
            std::memcpy(data_, bytes.data(), bytes.size());
            mprotect(base_ + page, inner, PROT_READ);
        } else {
            data_ = base_ + page; // nothing at all may be read here
        }
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    ~Guarded() { munmap(base_, length_); }
    const void *data() const { return data_; }

  private:
    unsigned char *base_ = nullptr;
    unsigned char *data_ = nullptr;
    size_t length_ = 0;
};

// Distinct, recognisable bytes, padding included.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return bytes;
}

std::string describe(Kind kind, int32_t width, int32_t height, bool null_pixels = false)
{
    return std::string(name_of(kind)) + " " + std::to_string(width) + "x" + std::to_string(height) +
           (null_pixels ? " null" : "");
}

// A call given no readable bytes: a null pointer, or one that borders
// inaccessible pages on both sides.
struct EmptyCall {
    Kind kind;
    int32_t width;
    int32_t height;
    bool null_pixels;
};

int32_t call_on_nothing(const EmptyCall &c)
{
    static const Guarded nothing(Bytes{});
    bridge().clear();
    return helper(c.kind)(c.null_pixels ? nullptr : nothing.data(), c.width, c.height);
}

class Raster : public testing::Test {
  protected:
    void SetUp() override
    {
        // The engine opens on the first call of this process; no test here
        // should see that.
        ASSERT_EQ(bridge().init_plot_bridge(), 0);
        bridge().clear();
    }
};

} // namespace

TEST_F(Raster, RowsArriveBottomFirstWithTheirPaddingAtTheStride)
{
    const struct {
        Kind kind;
        int32_t width;
        int32_t height;
        size_t stride;
    } cases[] = {
        {Kind::gray, 1, 2, 4},       {Kind::gray, 2, 2, 4},        {Kind::gray, 3, 3, 4},
        {Kind::gray, 4, 3, 4},       {Kind::gray, 5, 3, 8},        {Kind::gray, 100, 20, 100},
        {Kind::bw_reverse, 1, 3, 4}, {Kind::bw_reverse, 32, 3, 4}, {Kind::bw_reverse, 33, 3, 8},
        {Kind::bw, 1, 3, 4},         {Kind::bw, 32, 2, 4},         {Kind::bw, 33, 3, 8},
        {Kind::bw, 64, 1, 8},        {Kind::bw, 65, 5, 12},        {Kind::gray, 1, 1, 4},
        // From 8 MiB the rows are streamed past the cache, each from its own
        // alignment; past 32 MiB, into a scratch of whole 2 MiB pages on Linux.
        {Kind::bw, 65568, 1100, 8196},  {Kind::gray, 8196, 4097, 8196},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.kind, c.width, c.height));
        const Bytes rows = pattern(c.stride * static_cast<size_t>(c.height));
        const Guarded pixels(rows);
        bridge().clear();
        EXPECT_EQ(helper(c.kind)(pixels.data(), c.width, c.height), 0);
        EXPECT_EQ(recorded(),
                  (std::vector<Call>{
                      {"DrawMemImage", expected_args(c.kind, c.width, c.height, rows.size())}}));
        EXPECT_EQ(bridge().image(0), reference(rows, c.stride, c.kind));
    }
}

TEST_F(Raster, ThreeRowsArriveLastFirstAndDrawBWImageComplementsPaddingToo)
{
    // Row r holds r in its pixel bytes and 0xA0 + r in its padding.
    const Bytes gray = {1, 1, 1, 0xA1, 2, 2, 2, 0xA2, 3, 3, 3, 0xA3};
    const Guarded gray_pixels(gray);
    ASSERT_EQ(bridge().DrawGrayImage(gray_pixels.data(), 3, 3), 0);
    EXPECT_EQ(bridge().image(0), (Bytes{3, 3, 3, 0xA3, 2, 2, 2, 0xA2, 1, 1, 1, 0xA1}));

    // Sixteen 1-bit pixels, bytes 0x00 and 0xF0, then two padding bytes.
    const Bytes bw = {0x00, 0xF0, 0x12, 0x34};
    const Guarded bw_pixels(bw);
    ASSERT_EQ(bridge().DrawBWImage(bw_pixels.data(), 16, 1), 0);
    EXPECT_EQ(bridge().image(1), (Bytes{0xFF, 0x0F, 0xED, 0xCB}));
    ASSERT_EQ(bridge().DrawBWImageReverse(bw_pixels.data(), 16, 1), 0);
    EXPECT_EQ(bridge().image(2), bw);
}

TEST_F(Raster, EmptyRastersAreStillSent)
{
    const EmptyCall cases[] = {
        {Kind::gray, 5, 0, false},       {Kind::gray, 0, 3, false},
        {Kind::bw, 33, 0, false},        {Kind::bw, 0, 7, false},
        {Kind::bw_reverse, 0, 0, false}, {Kind::gray, 0, 3, true},
        {Kind::bw, 100, 0, true},        {Kind::gray, int32_max - 3, 0, false},
        {Kind::bw, int32_max, 0, false}, {Kind::gray, 0, int32_max, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.kind, c.width, c.height, c.null_pixels));
        EXPECT_EQ(call_on_nothing(c), 0);
        EXPECT_EQ(recorded(), (std::vector<Call>{
                                  {"DrawMemImage", expected_args(c.kind, c.width, c.height, 0)}}));
    }
}

// Sizes that do not fit, negative dimensions and a null pointer with bytes to
// read: -1, and nothing read (the pointer borders inaccessible pages) or sent.
TEST_F(Raster, UnsoundArgumentsAreRefusedUntouched)
{
    const EmptyCall cases[] = {
        {Kind::gray, 65536, 65537, false},        // the product wraps to 65536
        {Kind::gray, 40000, 60000, false},        // the product wraps negative
        {Kind::gray, int32_max, 1, false},        // the stride itself overflows
        {Kind::gray, int32_max, 0, false},        // even with no rows
        {Kind::gray, int32_max - 2, 1, false},    // width + 3 overflows
        {Kind::gray, int32_max - 3, 2, false},    // stride fits, the size does not
        {Kind::bw, int32_max, 8, false},          // one past the largest size
        {Kind::bw_reverse, 65536, 262144, false}, // 2^31 bytes
        {Kind::gray, -1, 1, false},
        {Kind::gray, 4, -1, false},
        {Kind::bw, -4, -4, false}, // a positive product of two negatives
        {Kind::bw_reverse, int32_min, int32_min, false},
        {Kind::gray, 0, -1, false},
        {Kind::bw, -1, 0, false},
        {Kind::gray, 4, 1, true},
        {Kind::bw, 1, 1, true},
        {Kind::bw_reverse, 33, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.kind, c.width, c.height, c.null_pixels));
        EXPECT_EQ(call_on_nothing(c), -1);
        EXPECT_EQ(recorded(), std::vector<Call>{});
    }
}

TEST_F(Raster, WithoutDrawMemImageNothingIsCalled)
{
    void *library = dlopen("libPlotBridge.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto *entry = static_cast<PFN_DrawMemImage *>(dlsym(library, "DrawMemImage"));
    ASSERT_NE(entry, nullptr);
    const PFN_DrawMemImage bound = *entry;
    *entry = nullptr;
    const Bytes rows = pattern(8);
    const Guarded pixels(rows);
    for (const Kind kind : {Kind::gray, Kind::bw, Kind::bw_reverse}) {
        EXPECT_EQ(helper(kind)(pixels.data(), 4, 2), -1) << name_of(kind);
        EXPECT_EQ(helper(kind)(nullptr, 0, 0), -1) << name_of(kind);
    }
    *entry = bound;
    dlclose(library);
    EXPECT_EQ(recorded(), std::vector<Call>{});
}

TEST_F(Raster, SeededRandomRastersReachTheClientIntact)
{
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int32_t> kinds(0, 2), widths(0, 300), heights(0, 40);
    std::uniform_int_distribution<int> bytes(0, 255);
    for (int round = 0; round < 300; ++round) {
        const auto kind = static_cast<Kind>(kinds(random));
        const int32_t width = widths(random);
        const int32_t height = heights(random);
        const size_t stride = kind == Kind::gray ? (static_cast<size_t>(width) + 3) / 4 * 4
                                                 : (static_cast<size_t>(width) + 31) / 32 * 4;
        Bytes rows(stride * static_cast<size_t>(height));
        for (auto &byte : rows) {
            byte = static_cast<unsigned char>(bytes(random));
        }
        SCOPED_TRACE(describe(kind, width, height) + " round " + std::to_string(round));
        const Guarded pixels(rows);
        bridge().clear();
        ASSERT_EQ(helper(kind)(pixels.data(), width, height), 0);
        ASSERT_EQ(
            recorded(),
            (std::vector<Call>{{"DrawMemImage", expected_args(kind, width, height, rows.size())}}));
        ASSERT_EQ(bridge().image(0), reference(rows, stride, kind));
    }
}
