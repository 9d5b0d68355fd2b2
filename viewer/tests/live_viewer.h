// What the client-against-pbview tests share: an engine opened on a test
// viewer, rasters as DrawMemImage takes them, PNGs decoded to grey, deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <spng.h>
#include <string>
#include <vector>

#include "client/dg_client.h"
#include "testing/viewer_process.h"
#include "wire/protocol.h"

namespace live_viewer {

using Clock = std::chrono::steady_clock;

inline int32_t open_engine(const ViewerProcess &viewer, const char *name = "test-client")
{
    int32_t engine = 0;
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), name, &engine), 0);
    EXPECT_NE(engine, 0);
    return engine;
}

// A raster as DrawMemImage takes it: rows bottom-up, each padded to 4 bytes.
struct Raster {
    int32_t format;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> bytes;

    size_t stride() const { return static_cast<size_t>(wire::row_bytes(format, width)); }
    // The pixel a person sees at (x, y), y counted from the top, as grey.
    uint8_t seen(size_t x, size_t y) const
    {
        const uint8_t *row = bytes.data() + (static_cast<size_t>(height) - 1 - y) * stride();
        return format == 2                                                    ? row[x]
               : (static_cast<unsigned>(row[x / 8]) >> (7 - x % 8) & 1u) != 0 ? 255
                                                                              : 0;
    }
};

inline Raster make_raster(int32_t format, int32_t width, int32_t height, uint32_t seed)
{
    Raster r{format, width, height, {}};
    r.bytes.resize(r.stride() * static_cast<size_t>(height));
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        r.bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7919 + (i >> 5)) & 0xFFu);
    }
    return r;
}

inline int32_t send(int32_t engine, const Raster &r)
{
    return DrawMemImage(engine, r.format, 0, 0, r.width, r.height, 97.0f, 97.0f, r.bytes.data(),
                        static_cast<int32_t>(r.bytes.size()));
}

// Decodes a PNG to 8-bit grey, top row first (1-bit ones scaled: 1 is 255).
inline std::vector<uint8_t> decode_png(const std::string &png, uint32_t &width, uint32_t &height)
{
    const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr header{};
    size_t size = 0;
    if (ctx == nullptr || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &header) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_G8, &size) != 0) {
        return {};
    }
    std::vector<uint8_t> pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_G8, 0) != 0) {
        return {};
    }
    width = header.width;
    height = header.height;
    return pixels;
}

inline bool in_time(Clock::time_point start, std::chrono::milliseconds limit)
{
    return Clock::now() - start < limit;
}

} // namespace live_viewer
