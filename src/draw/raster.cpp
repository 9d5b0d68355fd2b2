// DrawGrayImage, DrawBWImage, DrawBWImageReverse: the host's rows, top row
// first, go to the client bottom row first in one scratch buffer.
#include "raster.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../binding/binding.h"
#include "scratch.h"

namespace plotbridge {
namespace {

constexpr float resolution = 97.0f;

// How much of the next source row is prefetched: its head is enough, the
// hardware follows a row once it is under way, but not the jump back to the
// start of the row above.
constexpr std::size_t prefetch_span = 4096;
constexpr std::size_t prefetch_from = 512;
constexpr std::size_t cache_line = 64;

// From this size up the copy goes around the cache: written through it, every
// line of the scratch would first be read from memory for nothing (a 16 MiB
// raster: 0.8 ms instead of 1.2 to 1.6), and a raster this large would not
// stay in the cache for the client's copy anyway.
constexpr std::size_t stream_from = std::size_t{8} << 20;

// Copies count bytes from src to dst, each XORed with mask: 0 copies, 0xFF
// complements. Complementing while copying, a vector at a time, costs no more
// than the copy, where a separate pass would read and write the buffer again.
// Inline rather than memcpy: no slower on long rows, and faster on short ones,
// where a library call per row costs about as much as the row. With stream,
// the stores bypass the cache, and the caller fences once the rows are done.
template <bool stream>
void copy_row(std::uint8_t *dst, const std::uint8_t *src, std::size_t count, std::uint8_t mask)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    using Vector = __m128i;
    constexpr std::size_t lane = sizeof(Vector);
    const Vector masks = _mm_set1_epi8(static_cast<char>(mask));
    const auto load = [src](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const Vector *>(src + at));
    };
    const auto store = [dst, masks](std::size_t at, Vector v) {
        _mm_storeu_si128(reinterpret_cast<Vector *>(dst + at), _mm_xor_si128(v, masks));
    };
    // The bulk of the row: streamed from an aligned address, or stored.
    const auto bulk = [&](std::size_t at, Vector v) {
        if constexpr (stream) {
            _mm_stream_si128(reinterpret_cast<Vector *>(dst + at), _mm_xor_si128(v, masks));
        } else {
            store(at, v);
        }
    };
    if constexpr (stream) {
        // Streaming stores want an aligned address: one ordinary store takes
        // the row up to it (rows here are thousands of bytes).
        if (count >= 4 * lane) {
            store(0, load(0));
            i = (lane - reinterpret_cast<std::uintptr_t>(dst) % lane) % lane;
        }
    }
    for (; i + 4 * lane <= count; i += 4 * lane) {
        const Vector a = load(i), b = load(i + lane), c = load(i + 2 * lane),
                     d = load(i + 3 * lane);
        bulk(i, a);
        bulk(i + lane, b);
        bulk(i + 2 * lane, c);
        bulk(i + 3 * lane, d);
    }
    for (; i + lane <= count; i += lane) {
        store(i, load(i));
    }
    if (i != count && count >= lane) {
        // The last vector ends at the row's end and overlaps the one before,
        // rewriting those bytes with the same values.
        store(count - lane, load(count - lane));
        return;
    }
#else
    const std::uint64_t masks = std::uint64_t{0x0101010101010101u} * mask;
    for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, src + i, sizeof word);
        word ^= masks;
        std::memcpy(dst + i, &word, sizeof word);
    }
#endif
    for (; i < count; ++i) {
        dst[i] = static_cast<std::uint8_t>(src[i] ^ mask);
    }
}

template <bool stream>
void copy_rows(const std::uint8_t *source, std::size_t stride, std::size_t rows,
               std::uint8_t *destination, std::uint8_t mask)
{
    // Short rows are left to the hardware: there a prefetch costs more than
    // it saves.
    const std::size_t ahead = stride < prefetch_from ? 0 : std::min(stride, prefetch_span);
    for (std::size_t row = rows; row-- > 0; destination += stride) {
        const std::uint8_t *from = source + row * stride;
        if (row > 0 && ahead != 0) {
            for (std::size_t at = 0; at < ahead; at += cache_line) {
                __builtin_prefetch(from - stride + at);
            }
        }
        copy_row<stream>(destination, from, stride, mask);
    }
#if defined(__SSE2__)
    if constexpr (stream) {
        _mm_sfence(); // the streamed stores, ordered before whatever follows
    }
#endif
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
    ScratchBuffer buffer(static_cast<std::uint8_t *>(allocate_scratch(size)));
    if (!buffer) {
        return -1;
    }
    if (size != 0) {
        copy_rows_flipped(static_cast<const std::uint8_t *>(pixels),
                          static_cast<std::size_t>(layout->stride), height, buffer.get(), invert);
    }
    (void)DrawMemImage(engine_handle(), format, 0, 0, width, height, resolution, resolution,
                       buffer.get(), layout->size);
    return 0;
}

} // namespace

int copy_rows_flipped(const std::uint8_t *source, std::size_t stride, std::int32_t rows,
                      std::uint8_t *destination, bool invert)
{
    if (rows <= 0) {
        return 0;
    }
    const std::uint8_t mask = invert ? 0xFF : 0x00;
    const auto count = static_cast<std::size_t>(rows);
    if (stride * count >= stream_from) {
        copy_rows<true>(source, stride, count, destination, mask);
    } else {
        copy_rows<false>(source, stride, count, destination, mask);
    }
    return 0;
}

} // namespace plotbridge

extern "C" {

PB_API int32_t PB_CALL DrawGrayImage(const void *pixels, int32_t width, int32_t height)
{
    return plotbridge::draw_raster(pixels, width, height, PB_FORMAT_BITS(PB_FORMAT_GRAY),
                                   PB_FORMAT_GRAY, false);
}

PB_API int32_t PB_CALL DrawBWImage(const void *pixels, int32_t width, int32_t height)
{
    return plotbridge::draw_raster(pixels, width, height, PB_FORMAT_BITS(PB_FORMAT_BILEVEL),
                                   PB_FORMAT_BILEVEL, true);
}

PB_API int32_t PB_CALL DrawBWImageReverse(const void *pixels, int32_t width, int32_t height)
{
    return plotbridge::draw_raster(pixels, width, height, PB_FORMAT_BITS(PB_FORMAT_BILEVEL),
                                   PB_FORMAT_BILEVEL, false);
}

} // extern "C"
