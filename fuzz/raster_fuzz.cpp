// Drives DrawGrayImage, DrawBWImage, DrawBWImageReverse and ShowFunc of the
// real library with arbitrary sizes and bytes, under the sanitizers. The client
// entries point at checking stand-ins here: what reaches them is compared with
// what the input should give, and any difference aborts.
//
// Input: one operation byte, four 32-bit little-endian arguments, then the
// pixel bytes or the samples. The operation byte's low two bits pick the
// helper (3 is ShowFunc); bit 2 passes a null pointer; bit 3 removes the entry
// the helper draws through (bit 4 picks DrawRect or DrawLine for ShowFunc).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "plot_bridge.h"

namespace {

constexpr int32_t handle = 0x5EED;

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "raster_fuzz: %s\n", what);
        std::abort();
    }
}

// What the stand-ins expect, and what they saw.
struct Expected {
    int32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bytes;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
Expected expected;
int image_calls = 0;
int rect_calls = 0;
int line_calls = 0;
int32_t next_x = 0;

int32_t PB_CALL check_image(int32_t engine, int32_t format, int32_t x, int32_t y, int32_t width,
                            int32_t height, float dpi_x, float dpi_y, const void *pixels,
                            int32_t size)
{
    ++image_calls;
    require(engine == handle && format == expected.format && x == 0 && y == 0,
            "DrawMemImage: handle, format or place");
    require(width == expected.width && height == expected.height, "DrawMemImage: dimensions");
    require(dpi_x == 97.0f && dpi_y == 97.0f, "DrawMemImage: resolution");
    require(pixels != nullptr, "DrawMemImage: null buffer");
    require(size >= 0 && static_cast<size_t>(size) == expected.bytes.size(), "DrawMemImage: size");
    require(expected.bytes.empty() ||
                std::memcmp(pixels, expected.bytes.data(), expected.bytes.size()) == 0,
            "DrawMemImage: bytes");
    return 0;
}

int32_t PB_CALL check_rect(int32_t engine, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           int32_t filled, uint32_t border, uint32_t fill)
{
    ++rect_calls;
    require(engine == handle && filled == 0 && border == 0xFFFFFF && fill == 0xFFFFFF,
            "DrawRect: handle or style");
    require(x1 == expected.left && y1 == expected.top && x2 == expected.right &&
                y2 == expected.bottom,
            "DrawRect: frame");
    return 0;
}

int32_t PB_CALL check_line(int32_t engine, int32_t x1, int32_t, int32_t x2, int32_t, int32_t width,
                           uint32_t color)
{
    ++line_calls;
    require(engine == handle && width == 0 && color == 0xFF, "DrawLine: handle or style");
    if (line_calls > 1) { // segments follow the baseline one pixel apart
        require(x1 == next_x && x2 == static_cast<int32_t>(static_cast<uint32_t>(x1) + 1u),
                "DrawLine: segment x");
        next_x = x2;
    }
    return 0;
}

int32_t read32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

int32_t wrapping_add(int32_t a, int32_t b)
{
    const uint32_t sum = static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
    int32_t out;
    std::memcpy(&out, &sum, sizeof out);
    return out;
}

// An exact-size heap copy, so the sanitizer sees any read past its end.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

void drive_raster(int kind, bool null_pixels, bool no_entry, int32_t width, int32_t height,
                  const uint8_t *payload, size_t available)
{
    if (no_entry) {
        DrawMemImage = nullptr;
    }
    const int64_t stride =
        kind == 0 ? (int64_t{width} + 3) / 4 * 4 : (int64_t{width} + 31) / 32 * 4;
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    bool sound = width >= 0 && height >= 0 && stride <= limit && stride * height <= limit;
    // A sound raster larger than the input is cut to the rows the input holds.
    if (sound && stride != 0 && stride * height > static_cast<int64_t>(available)) {
        height = static_cast<int32_t>(static_cast<int64_t>(available) / stride);
    }
    const size_t size = sound ? static_cast<size_t>(stride * height) : 0;
    sound = sound && !no_entry && !(null_pixels && size != 0);

    const auto pixels = exact_copy(payload, sound ? size : available);
    if (sound) {
        expected.format = kind == 0 ? 2 : 1;
        expected.width = width;
        expected.height = height;
        expected.bytes.clear();
        const auto row_bytes = static_cast<size_t>(stride);
        for (size_t end = size; end != 0; end -= row_bytes) {
            for (size_t i = end - row_bytes; i < end; ++i) {
                expected.bytes.push_back(static_cast<uint8_t>(kind == 1 ? ~pixels[i] : pixels[i]));
            }
        }
    }
    const void *argument = null_pixels ? nullptr : pixels.get();
    int32_t result = 0;
    if (kind == 0) {
        result = DrawGrayImage(argument, width, height);
    } else if (kind == 1) {
        result = DrawBWImage(argument, width, height);
    } else {
        result = DrawBWImageReverse(argument, width, height);
    }
    require(result == (sound ? 0 : -1), "raster: result");
    require(image_calls == (sound ? 1 : 0), "raster: DrawMemImage calls");
}

void drive_plot(bool null_values, bool no_entry, bool which_entry, int32_t count, int32_t top,
                int32_t left, int32_t height, const uint8_t *payload, size_t available_bytes)
{
    if (no_entry && which_entry) {
        DrawLine = nullptr;
    } else if (no_entry) {
        DrawRect = nullptr;
    }
    const size_t available = available_bytes / sizeof(int32_t);
    const auto n16 = static_cast<int16_t>(static_cast<uint16_t>(count & 0xFFFF));
    int32_t n = n16;
    if (n > 0 && static_cast<size_t>(n) > available) {
        // More samples than the input holds: take fewer, keeping the high bits.
        n = static_cast<int32_t>(static_cast<size_t>(n) % (available + 1));
        const uint32_t bits =
            (static_cast<uint32_t>(count) & 0xFFFF0000u) | static_cast<uint32_t>(n);
        std::memcpy(&count, &bits, sizeof count);
    }
    std::vector<int32_t> values(available);
    if (available != 0) {
        std::memcpy(values.data(), payload, available * sizeof(int32_t));
    }
    const bool sound = !no_entry && !(null_values && n > 0);
    expected.left = left;
    expected.top = top;
    expected.right = wrapping_add(left, count);
    expected.bottom = wrapping_add(top, height);
    next_x = left;
    const int32_t result =
        ShowFunc(null_values ? nullptr : values.data(), count, top, left, height);
    require(result == (sound ? 0 : -1), "plot: result");
    require(rect_calls == (sound ? 1 : 0), "plot: DrawRect calls");
    require(line_calls == (sound ? 1 + (n > 1 ? n - 1 : 0) : 0), "plot: DrawLine calls");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t header[17] = {};
    if (size != 0) {
        std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    }
    const uint8_t *payload = data + (size < sizeof header ? size : sizeof header);
    const size_t available = size < sizeof header ? 0 : size - sizeof header;

    // The engine counts as open, so no start is attempted; every entry the
    // helpers draw through is a checking stand-in.
    g_hPlotBridge = handle;
    DrawMemImage = check_image;
    DrawRect = check_rect;
    DrawLine = check_line;
    image_calls = rect_calls = line_calls = 0;

    const int kind = header[0] & 3;
    const bool null_pointer = (header[0] & 4) != 0;
    const bool no_entry = (header[0] & 8) != 0;
    const bool which_entry = (header[0] & 16) != 0;
    const int32_t a = read32(header + 1), b = read32(header + 5), c = read32(header + 9),
                  d = read32(header + 13);
    if (kind == 3) {
        drive_plot(null_pointer, no_entry, which_entry, a, b, c, d, payload, available);
    } else {
        drive_raster(kind, null_pointer, no_entry, a, b, payload, available);
    }
    return 0;
}
