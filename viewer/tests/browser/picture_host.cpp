// Sends known pictures to a pbview through the real client library, for the
// browser tests of the viewer's page. The patterns are recomputed by
// page_test.mjs: change both.
//
// Usage: picture_host PORT SCENARIO [ARG]; exits 0 when every call returned 0.
//   overlay      64x48 grey 128, then DrawRect (10,8)-(41,29) red, border only
//   gradient     256x16 grey, value = x
//   checker      37x23 1-bit, pixel (x, y) set when x + y is odd
//   frames N     N rasters 16x16, raster i all (i * 7) % 256
//   pair37       two 64x64 rasters (x * 3 + y) % 256; the second differs at
//                the 37 pixels i * 97 % 4096 (i < 37), each value 255 - v
//   big          4096x4096 grey, value (x ^ y) & 255
//   solid V      32x32 grey, all V
//   curve        no raster: DrawRect (10,10)-(110,60) white, then DrawLines
//                through (10 + i, 60 - i / 2) for i <= 100, red
//   labels       "label input" 24x24 grey 50, "label pass 3" 24x24 grey 150,
//                then 24x24 grey 250 without a label
//   timed N W H  N rasters W x H, 150 ms apart, raster i all (i * 37) % 256;
//                prints the wall-clock time of each call, in microseconds
//                since the epoch, one line each, as the call starts
//   timed1 N W H the same with 1-bit rasters (every byte (i * 37) % 256)
//   padded       1-bit 37x4, pixel (x, y) set when x == y; the padding bits
//                past the width set in row 2 (top first) at x = 40 and 63
//   page         1-bit 1728x2200, a fax-like page: rows of 8 px stroked
//                letters 24 px tall, 36 px apart (the left half only)
//   burst N W H  N grey rasters W x H as fast as the client sends them,
//                raster i all (i * 37) % 256; prints the time of the last
//                call as timed does
//   scene        a decoder's frame: 240x160 grey with a dark square at
//                (80,50)-(139,109), then DrawRect around it, DrawLines a
//                quadrilateral, DrawCircle, DrawString "found 1" at (80,30)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/dg_client.h"

namespace {

int32_t engine = 0;
int failures = 0;

void check(const char *what, int32_t result)
{
    if (result != 0) {
        std::fprintf(stderr, "picture_host: %s returned %d\n", what, static_cast<int>(result));
        ++failures;
    }
}

// value(x, y) for every pixel, top row first: a grey level for format 2, set
// or clear for format 1. Sent bottom row first, each row padded to 4 bytes.
template <typename Value> void send(int32_t format, int32_t width, int32_t height, Value value)
{
    const size_t w = static_cast<size_t>(width);
    const size_t stride = format == 1 ? (w + 31) / 32 * 4 : (w + 3) / 4 * 4;
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *row = &bytes[stride * static_cast<size_t>(height - 1 - y)];
        for (int32_t x = 0; x < width; ++x) {
            const int v = value(x, y);
            if (format == 2) {
                row[x] = static_cast<uint8_t>(v);
            } else if (v != 0) {
                row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
            }
        }
    }
    check("DrawMemImage", DrawMemImage(engine, format, 0, 0, width, height, 97.0f, 97.0f,
                                       bytes.data(), static_cast<int32_t>(bytes.size())));
}

template <typename Value> void send_grey(int32_t width, int32_t height, Value value)
{
    send(2, width, height, value);
}

bool differs37(int32_t x, int32_t y)
{
    for (int32_t i = 0; i < 37; ++i) {
        if (i * 97 % 4096 == y * 64 + x) {
            return true;
        }
    }
    return false;
}

// A 1-bit raster with bits set past the width: what send() never sends.
void send_padded()
{
    const int32_t width = 37, height = 4;
    const size_t stride = 8;
    std::vector<uint8_t> bytes(stride * height);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *row = &bytes[stride * static_cast<size_t>(height - 1 - y)];
        row[y / 8] = static_cast<uint8_t>(row[y / 8] | (0x80u >> (y % 8)));
        if (y == 2) {
            row[40 / 8] = static_cast<uint8_t>(row[40 / 8] | (0x80u >> (40 % 8)));
            row[63 / 8] = static_cast<uint8_t>(row[63 / 8] | (0x80u >> (63 % 8)));
        }
    }
    check("DrawMemImage", DrawMemImage(engine, 1, 0, 0, width, height, 97.0f, 97.0f, bytes.data(),
                                       static_cast<int32_t>(bytes.size())));
}

// Strokes of a blocky letter in a 16x24 cell: which ones each letter has.
bool page_ink(int32_t x, int32_t y)
{
    const int32_t line = y / 36, in_y = y % 36, column = x / 20, in_x = x % 20;
    if (x >= 864 || in_y >= 24 || in_x >= 16 || line >= 60) {
        return false;
    }
    const uint32_t shape = static_cast<uint32_t>(line * 131 + column * 71) % 7;
    const bool left = in_x < 3, right = in_x >= 13, top = in_y < 3, middle = in_y >= 11 && in_y < 14,
               bottom = in_y >= 21;
    switch (shape) {
    case 0: return left || top || bottom;              // C
    case 1: return left || right || middle;            // H
    case 2: return top || bottom || (in_x >= 6 && in_x < 10); // I
    case 3: return left || top || middle;              // F
    case 4: return left || bottom;                     // L
    case 5: return left || right || top || bottom;     // O
    default: return false;                             // a space
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: picture_host PORT SCENARIO [ARG]\n");
        return 2;
    }
    const int32_t port = std::atoi(argv[1]);
    const std::string scenario = argv[2];
    const int32_t arg = argc > 3 ? std::atoi(argv[3]) : 0;
    if (CreateDotGazerEngine("127.0.0.1", port, "picture_host", &engine) != 0) {
        std::fprintf(stderr, "picture_host: no viewer at 127.0.0.1:%d\n", static_cast<int>(port));
        return 1;
    }
    if (scenario == "overlay") {
        send_grey(64, 48, [](int32_t, int32_t) { return 128; });
        check("DrawRect", DrawRect(engine, 10, 8, 41, 29, 0, 0x0000FF, 0));
    } else if (scenario == "gradient") {
        send_grey(256, 16, [](int32_t x, int32_t) { return x; });
    } else if (scenario == "checker") {
        send(1, 37, 23, [](int32_t x, int32_t y) { return (x + y) % 2; });
    } else if (scenario == "frames") {
        for (int32_t i = 0; i < arg; ++i) {
            send_grey(16, 16, [i](int32_t, int32_t) { return i * 7 % 256; });
        }
    } else if (scenario == "pair37") {
        const auto base = [](int32_t x, int32_t y) { return (x * 3 + y) % 256; };
        send_grey(64, 64, base);
        send_grey(64, 64, [&](int32_t x, int32_t y) {
            return differs37(x, y) ? 255 - base(x, y) : base(x, y);
        });
    } else if (scenario == "big") {
        send_grey(4096, 4096, [](int32_t x, int32_t y) { return (x ^ y) & 255; });
    } else if (scenario == "scene") {
        send_grey(240, 160, [](int32_t x, int32_t y) {
            const bool square = x >= 80 && x < 140 && y >= 50 && y < 110;
            return square ? 30 + (x * y) % 17 : 150 + (x / 4 + y / 4) % 2 * 40 + x / 8;
        });
        check("DrawRect", DrawRect(engine, 76, 46, 143, 113, 0, 0x00FF00, 0));
        const int32_t quad[] = {80, 50, 139, 52, 137, 109, 81, 107, 80, 50};
        check("DrawLines", DrawLines(engine, quad, 5, 1, 0x0000FF));
        check("DrawCircle", DrawCircle(engine, 110, 80, 8, 1, 0xFFFF00));
        check("DrawString", DrawString(engine, 80, 30, "found 1", 0x00FFFF));
    } else if (scenario == "curve") {
        check("DrawRect", DrawRect(engine, 10, 10, 110, 60, 0, 0xFFFFFF, 0xFFFFFF));
        std::vector<int32_t> points;
        for (int32_t i = 0; i <= 100; ++i) {
            points.insert(points.end(), {10 + i, 60 - i / 2});
        }
        check("DrawLines", DrawLines(engine, points.data(), 101, 0, 0x0000FF));
    } else if (scenario == "labels") {
        check("ExecuteCommand", ExecuteCommand(engine, "label input"));
        send_grey(24, 24, [](int32_t, int32_t) { return 50; });
        check("ExecuteCommand", ExecuteCommand(engine, "label pass 3"));
        send_grey(24, 24, [](int32_t, int32_t) { return 150; });
        send_grey(24, 24, [](int32_t, int32_t) { return 250; });
    } else if ((scenario == "timed" || scenario == "timed1") && argc > 5) {
        const int32_t width = std::atoi(argv[4]), height = std::atoi(argv[5]);
        const bool bit = scenario == "timed1";
        const size_t stride = bit ? (static_cast<size_t>(width) + 31) / 32 * 4
                                  : (static_cast<size_t>(width) + 3) / 4 * 4;
        std::vector<uint8_t> bytes(stride * static_cast<size_t>(height));
        // Frames further apart than it takes to show one, even on a busy
        // machine: following live, a page rightly skips to the newest of
        // frames that come faster than it can draw them.
        const bool large = bytes.size() > (size_t{1} << 20);
        const auto interval = std::chrono::milliseconds(large ? 500 : 150);
        for (int32_t i = 0; i < arg; ++i) {
            std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i * 37 % 256));
            std::this_thread::sleep_for(interval);
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf("%lld\n", static_cast<long long>(
                                      std::chrono::duration_cast<std::chrono::microseconds>(now)
                                          .count()));
            check("DrawMemImage", DrawMemImage(engine, bit ? 1 : 2, 0, 0, width, height, 97.0f,
                                               97.0f, bytes.data(), static_cast<int32_t>(bytes.size())));
        }
    } else if (scenario == "padded") {
        send_padded();
    } else if (scenario == "page") {
        send(1, 1728, 2200, [](int32_t x, int32_t y) { return page_ink(x, y) ? 0 : 1; });
    } else if (scenario == "burst" && argc > 5) {
        const int32_t width = std::atoi(argv[4]), height = std::atoi(argv[5]);
        const size_t stride = (static_cast<size_t>(width) + 3) / 4 * 4;
        std::vector<uint8_t> bytes(stride * static_cast<size_t>(height));
        for (int32_t i = 0; i < arg; ++i) {
            std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i * 37 % 256));
            check("DrawMemImage", DrawMemImage(engine, 2, 0, 0, width, height, 97.0f, 97.0f,
                                               bytes.data(), static_cast<int32_t>(bytes.size())));
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("%lld\n", static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    } else if (scenario == "solid") {
        send_grey(32, 32, [arg](int32_t, int32_t) { return arg; });
    } else {
        std::fprintf(stderr, "picture_host: unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    check("DestroyEngine", DestroyEngine(engine));
    return failures == 0 ? 0 : 1;
}
