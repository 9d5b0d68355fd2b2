// DrawGrayImage, DrawBWImage, DrawBWImageReverse: the host's rows, top row
// first, go to the client bottom row first in one scratch buffer.
#include "raster.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../binding/binding.h"

namespace pb {
namespace {

constexpr std::int32_t format_gray = 2;
constexpr std::int32_t format_bilevel = 1;
constexpr float resolution = 97.0f;

// How much of the next source row is prefetched: its head is enough, the
// hardware follows a row once it is under way, but not the jump back to the
// start of the row above.
constexpr std::size_t prefetch_span = 4096;
constexpr std::size_t cache_line = 64;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using ScratchBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// Complements count bytes from src into dst. Done while copying, a vector at
// a time, the inversion costs no more than the copy; a separate pass would
// read and write the whole buffer again.
void copy_inverted(std::uint8_t *dst, const std::uint8_t *src, std::size_t count)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    using Vector = __m128i;
    const Vector ones = _mm_set1_epi32(-1);
    for (; i + sizeof(Vector) <= count; i += sizeof(Vector)) {
        const Vector v = _mm_loadu_si128(reinterpret_cast<const Vector *>(src + i));
        _mm_storeu_si128(reinterpret_cast<Vector *>(dst + i), _mm_xor_si128(v, ones));
    }
#else
    for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, src + i, sizeof word);
        word = ~word;
        std::memcpy(dst + i, &word, sizeof word);
    }
#endif
    for (; i < count; ++i) {
        dst[i] = static_cast<std::uint8_t>(~src[i]);
    }
}

std::int32_t draw_raster(const void *pixels, std::int32_t width, std::int32_t height,
                         std::int32_t bits_per_pixel, std::int32_t format, bool invert)
{
    lazy_start();
    if (DrawMemImage == nullptr) {
        return -1;
    }
    const auto layout = raster_layout(width, height, bits_per_pixel);
    if (!layout || (pixels == nullptr && layout->size != 0)) {
        return -1;
    }
    const auto size = static_cast<std::size_t>(layout->size);
    // One byte at least: a zero-byte request must still give a valid buffer.
    ScratchBuffer buffer(static_cast<std::uint8_t *>(std::malloc(size != 0 ? size : 1)));
    if (!buffer) {
        return -1;
    }
    if (size != 0) {
        copy_rows_flipped(static_cast<const std::uint8_t *>(pixels),
                          static_cast<std::size_t>(layout->stride), height, buffer.get(),
                          invert);
    }
    (void)DrawMemImage(g_hPlotBridge, format, 0, 0, width, height, resolution, resolution,
                       buffer.get(), layout->size);
    return 0;
}

} // namespace

std::optional<RasterLayout> raster_layout(std::int32_t width, std::int32_t height,
                                          std::int32_t bits_per_pixel)
{
    if (width < 0 || height < 0) {
        return std::nullopt;
    }
    // Rows are padded to whole 32-bit words. In 64 bits nothing here overflows.
    const std::int64_t bits = std::int64_t{width} * bits_per_pixel;
    const std::int64_t stride = (bits + 31) / 32 * 4;
    const std::int64_t size = stride * height;
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (stride > limit || size > limit) {
        return std::nullopt;
    }
    return RasterLayout{static_cast<std::int32_t>(stride), static_cast<std::int32_t>(size)};
}

int copy_rows_flipped(const std::uint8_t *source, std::size_t stride, std::int32_t rows,
                      std::uint8_t *destination, bool invert)
{
    if (rows <= 0) {
        return 0;
    }
    const std::size_t ahead = stride < prefetch_span ? stride : prefetch_span;
    for (auto row = static_cast<std::size_t>(rows); row-- > 0; destination += stride) {
        const std::uint8_t *from = source + row * stride;
        if (row > 0) {
            for (std::size_t at = 0; at < ahead; at += cache_line) {
                __builtin_prefetch(from - stride + at);
            }
        }
        if (invert) {
            copy_inverted(destination, from, stride);
        } else {
            std::memcpy(destination, from, stride);
        }
    }
    return 0;
}

} // namespace pb

extern "C" {

PB_API int32_t PB_CALL DrawGrayImage(const void *pixels, int32_t width, int32_t height)
{
    return pb::draw_raster(pixels, width, height, 8, pb::format_gray, false);
}

PB_API int32_t PB_CALL DrawBWImage(const void *pixels, int32_t width, int32_t height)
{
    return pb::draw_raster(pixels, width, height, 1, pb::format_bilevel, true);
}

PB_API int32_t PB_CALL DrawBWImageReverse(const void *pixels, int32_t width, int32_t height)
{
    return pb::draw_raster(pixels, width, height, 1, pb::format_bilevel, false);
}

} // extern "C"
