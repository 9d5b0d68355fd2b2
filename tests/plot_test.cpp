// ShowFunc with the engine open: every call and argument that reaches the
// client, for the worked cases and for seeded random inputs.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#if __has_include(<fpu_control.h>)
#include <fpu_control.h> // the x87 control word, where glibc has it
#endif

#include "in_process.h"
#include "plot_reference.h"

using in_process::bridge;
using plot_reference::Calls;
using plot_reference::line;
using plot_reference::rect;

namespace {

constexpr int32_t engine = 7;

class Plot : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bridge().set_create(0, engine);
        EXPECT_EQ(bridge().init_plot_bridge(), 0);
    }
    void SetUp() override { bridge().clear(); }
};

struct PlotCase {
    const char *what;
    std::vector<int32_t> values; // empty: a null pointer
    int32_t count, top, left, height;
    Calls want;
};

} // namespace

TEST_F(Plot, WorkedCases)
{
    // One case per block, its four numbers on one line.
    // clang-format off
    const PlotCase cases[] = {
        {"three samples",
         {0, 5, 10},
         3, 100, 20, 50,
         {rect(7, 20, 100, 23, 150), line(7, 20, 150, 23, 150), line(7, 20, 150, 21, 125),
          line(7, 21, 125, 22, 100)}},
        {"a maximum of 7 in height 100 lands at bottom - 99",
         {0, 7},
         2, 0, 0, 100,
         {rect(7, 0, 0, 2, 100), line(7, 0, 100, 2, 100), line(7, 0, 100, 1, 1)}},
        {"n of 0 reads nothing", {}, 0, 5, 6, 7, {rect(7, 6, 5, 6, 12), line(7, 6, 12, 6, 12)}},
        {"n of -32768 reads nothing yet the frame is 32768 wide",
         {},
         0x8000, 0, 0, 1,
         {rect(7, 0, 0, 32768, 1), line(7, 0, 1, 32768, 1)}},
        {"n of 1", {42}, 1, 0, 0, 10, {rect(7, 0, 0, 1, 10), line(7, 0, 10, 1, 10)}},
        {"no positive sample: all on the baseline",
         {0, -5, -3},
         3, 10, 0, 20,
         {rect(7, 0, 10, 3, 30), line(7, 0, 30, 3, 30), line(7, 0, 30, 1, 30),
          line(7, 1, 30, 2, 30)}},
        {"h16 of 0: all on the baseline",
         {5, 3},
         2, 10, 0, 65536,
         {rect(7, 0, 10, 2, 65546), line(7, 0, 65546, 2, 65546), line(7, 0, 65546, 1, 65546)}},
        {"negative samples go below the baseline",
         {10, -5},
         2, 0, 0, 10,
         {rect(7, 0, 0, 2, 10), line(7, 0, 10, 2, 10), line(7, 0, 0, 1, 15)}},
        {"a negative h16 mirrors positive samples below the baseline",
         {10, 5},
         2, 0, 0, -10,
         {rect(7, 0, 0, 2, -10), line(7, 0, -10, 2, -10), line(7, 0, 0, 1, -5)}},
        {"count 65541: five samples in a frame 65541 wide",
         {0, 1, 2, 3, 4},
         65541, 0, 0, 4,
         {rect(7, 0, 0, 65541, 4), line(7, 0, 4, 65541, 4), line(7, 0, 4, 1, 3),
          line(7, 1, 3, 2, 2), line(7, 2, 2, 3, 1), line(7, 3, 1, 4, 0)}},
        {"height 70000: h16 4464 sets the scale",
         {0, 4464},
         2, 0, 0, 70000,
         {rect(7, 0, 0, 2, 70000), line(7, 0, 70000, 2, 70000), line(7, 0, 70000, 1, 65536)}},
        {"coordinates wrap past the largest int",
         {0, 10, 5},
         3, 2147483642, 2147483646, 10,
         {rect(7, 2147483646, 2147483642, -2147483647, -2147483644),
          line(7, 2147483646, -2147483644, -2147483647, -2147483644),
          line(7, 2147483646, -2147483644, 2147483647, 2147483642),
          line(7, 2147483647, 2147483642, -2147483648, 2147483647)}},
        {"coordinates wrap past the smallest int",
         {},
         -1, -2147483646, -2147483647 - 1, -5,
         {rect(7, -2147483647 - 1, -2147483646, 2147483647, 2147483645),
          line(7, -2147483647 - 1, 2147483645, 2147483647, 2147483645)}},
        {"a height of 2^45 below the baseline keeps its low 32 bits",
         {1, -2147483647},
         2, 0, 0, 16384,
         {rect(7, 0, 0, 2, 16384), line(7, 0, 16384, 2, 16384), line(7, 0, 0, 1, 0)}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t *values = c.values.empty() ? nullptr : c.values.data();
        // The reference must agree with the worked cases before it judges random ones.
        EXPECT_EQ(plot_reference::show_func(values, c.count, c.top, c.left, c.height, engine),
                  c.want);
        bridge().clear();
        EXPECT_EQ(bridge().ShowFunc(values, c.count, c.top, c.left, c.height), 0);
        EXPECT_EQ(bridge().calls(), c.want);
    }
}

TEST_F(Plot, SeededRandomInputsMatchTheReference)
{
    const uint32_t seed = 20261212;
    std::mt19937 random(seed);
    const auto between = [&random](int64_t low, int64_t high) {
        return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(low, high)(random));
    };
    const auto any = [&]() { return between(INT32_MIN, INT32_MAX); };
    const auto near_zero = [&]() { return between(-300, 300); };
    for (int round = 0; round < 3000; ++round) {
        const int32_t n = between(0, 9) == 0 ? between(-40, 2000) : between(-3, 40);
        // Upper bits of count matter for the frame only.
        const int32_t upper = between(0, 3) == 0 ? between(INT16_MIN, INT16_MAX) : 0;
        const auto count = static_cast<int32_t>(static_cast<uint32_t>(upper) << 16 |
                                                (static_cast<uint32_t>(n) & 0xFFFFu));
        const int32_t top = between(0, 3) == 0 ? any() : near_zero();
        const int32_t left = between(0, 3) == 0 ? any() : near_zero();
        const int32_t height_kind = between(0, 5);
        const int32_t height = height_kind == 0   ? any()
                               : height_kind == 1 ? between(-2, 2) * 65536 // h16 of 0
                                                  : near_zero();
        const int32_t value_kind = between(0, 3);
        // Exactly n samples, so reading past them is caught by the sanitized build.
        std::unique_ptr<int32_t[]> values(n > 0 ? new int32_t[static_cast<size_t>(n)] : nullptr);
        for (int32_t i = 0; i < n; ++i) {
            values[static_cast<size_t>(i)] = value_kind == 0   ? any()
                                             : value_kind == 1 ? between(-1000, 0)
                                                               : between(-50, 1000);
        }
        bridge().clear();
        ASSERT_EQ(bridge().ShowFunc(values.get(), count, top, left, height), 0);
        ASSERT_EQ(bridge().calls(),
                  plot_reference::show_func(values.get(), count, top, left, height, engine))
            << "seed " << seed << " round " << round << ": count " << count << " top " << top
            << " left " << left << " height " << height;
    }
}

namespace {

// Samples whose exact quotient sample * h16 / max is a whole number, where
// computing in x87 registers gives another pixel: the quotient kept at 64 bits
// truncates below it ("extended"), or rounded to 64 bits and then to double it
// crosses it ("rounded twice"). Found by a seeded search (std::mt19937, seed
// 20261212) over such samples; each row is drawn as
// ShowFunc({max, sample}, 2, 0, 0, h16).
const struct {
    int32_t max, h16, sample;
    int64_t height; // of the sample above the baseline, both divisions in double
    const char *moved_by;
} moved_by_x87[] = {
    {10, 50, 10, 50, "extended: 10 / 0.2 is 49.99999999999999722"},
    {84, -14140, -315, 53025, "extended"},
    {9, -32432, -4842, 17448416, "extended"},
    {803, -29788, -13359, 495563, "rounded twice"},
    {19275, 27057, -2435075, -3418200, "rounded twice"},
    {25058, 22510, -3257540, -2926299, "rounded twice"},
    {50867, -21691, -8494789, 3622396, "both"},
    {245375, 27038, 245375, 27038, "both: the largest sample itself"},
    {198196, 30799, 198196, 30798, "both: the largest sample one below h16, in double too"},
};

} // namespace

TEST_F(Plot, QuotientsThatWiderRegistersWouldMove)
{
    for (const auto &c : moved_by_x87) {
        SCOPED_TRACE(testing::Message() << c.max << " " << c.h16 << " " << c.sample << " ("
                                        << c.moved_by << ")");
        EXPECT_EQ(plot_reference::height_of(c.sample, c.max, c.h16), c.height);
        const int32_t values[] = {c.max, c.sample};
        bridge().clear();
        EXPECT_EQ(bridge().ShowFunc(values, 2, 0, 0, c.h16), 0);
        EXPECT_EQ(bridge().calls(), plot_reference::show_func(values, 2, 0, 0, c.h16, engine));
        if constexpr (std::numeric_limits<long double>::digits == 64) {
            // Keeps the table honest: x87 arithmetic does move each of these.
            const volatile double scale =
                static_cast<double>(static_cast<long double>(c.max) / c.h16);
            const long double extended = static_cast<long double>(c.sample) / scale;
            const volatile double twice = static_cast<double>(extended);
            EXPECT_TRUE(static_cast<int64_t>(extended) != c.height ||
                        static_cast<int64_t>(twice) != c.height);
        }
    }
}

#if (defined(__i386__) || defined(__x86_64__)) && __has_include(<fpu_control.h>)
TEST_F(Plot, KeepsTheHostsX87PrecisionAndIsRightWhateverItIs)
{
    // A host may run the x87 at any precision (some graphics libraries set
    // single precision): ShowFunc's pixels must not follow it, and the host
    // must find its own setting back.
    fpu_control_t own = 0;
    _FPU_GETCW(own);
    // Single precision is tried only where the library computes in the x87:
    // elsewhere i686 code still converts doubles to 64-bit integers through
    // it, and QEMU, unlike the hardware, rounds loads to the set precision.
    const std::vector<fpu_control_t> precisions =
        FLT_EVAL_METHOD == 0 ? std::vector<fpu_control_t>{_FPU_EXTENDED, _FPU_DOUBLE}
                             : std::vector<fpu_control_t>{_FPU_EXTENDED, _FPU_DOUBLE, _FPU_SINGLE};
    for (const fpu_control_t precision : precisions) {
        const auto host = static_cast<fpu_control_t>((own & ~_FPU_EXTENDED) | precision);
        _FPU_SETCW(host);
        Calls got;
        Calls want;
        for (const auto &c : moved_by_x87) {
            const int32_t values[] = {c.max, c.sample};
            bridge().clear();
            EXPECT_EQ(bridge().ShowFunc(values, 2, 0, 0, c.h16), 0);
            const Calls calls = bridge().calls();
            got.insert(got.end(), calls.begin(), calls.end());
            const Calls reference = plot_reference::show_func(values, 2, 0, 0, c.h16, engine);
            want.insert(want.end(), reference.begin(), reference.end());
        }
        fpu_control_t after = 0;
        _FPU_GETCW(after);
        _FPU_SETCW(own); // before gtest formats anything
        EXPECT_EQ(after, host) << "precision " << precision;
        EXPECT_EQ(got, want) << "precision " << precision;
    }
}
#endif

TEST_F(Plot, NullSamplesAreReadOnlyWhenThereAreNone)
{
    EXPECT_EQ(bridge().ShowFunc(nullptr, 3, 0, 0, 10), -1);
    EXPECT_EQ(bridge().calls(), Calls{});
    EXPECT_EQ(bridge().ShowFunc(nullptr, 0x10000, 0, 0, 10), 0);
    EXPECT_EQ(bridge().calls(), (Calls{rect(7, 0, 0, 65536, 10), line(7, 0, 10, 65536, 10)}));
}

// Nulls PlotBridge's variable for one entry while ShowFunc runs.
template <typename Entry> void expect_nothing_drawn_without(const char *name)
{
    SCOPED_TRACE(name);
    Entry &entry = *static_cast<Entry *>(bridge().export_address(name));
    const Entry kept = entry;
    entry = nullptr;
    bridge().clear();
    const int32_t values[] = {0, 5, 10};
    EXPECT_EQ(bridge().ShowFunc(values, 3, 100, 20, 50), -1);
    entry = kept;
    EXPECT_EQ(bridge().calls(), Calls{});
}

TEST_F(Plot, MissingDrawingEntryDrawsNothing)
{
    expect_nothing_drawn_without<PFN_DrawRect>("DrawRect");
    expect_nothing_drawn_without<PFN_DrawLine>("DrawLine");
}
