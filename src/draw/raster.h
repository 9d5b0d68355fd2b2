// Raster upload internals: the row layout and the bottom-up row copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "plot_bridge_client.h"

namespace plotbridge {

struct RasterLayout {
    std::int32_t stride; // bytes per row, a multiple of PB_ROW_ALIGN
    std::int32_t size;   // stride * rows
};

// The layout of a raster of width pixels of bits_per_pixel (1 or 8) and height
// rows. Empty for negative dimensions, and where the stride or the size does
// not fit an int32_t. Inline: it runs once per call, and small rasters are
// common.
inline std::optional<RasterLayout> raster_layout(std::int32_t width, std::int32_t height,
                                                 std::int32_t bits_per_pixel)
{
    if (width < 0 || height < 0) {
        return std::nullopt;
    }
    const std::int64_t stride = pb_row_bytes(width, bits_per_pixel);
    const std::int64_t size = stride * height;
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (stride > limit || size > limit) {
        return std::nullopt;
    }
    return RasterLayout{static_cast<std::int32_t>(stride), static_cast<std::int32_t>(size)};
}

// Copies rows of stride bytes into destination in reverse order, the last row
// first, padding included; with invert, every byte is complemented on the way.
// Nothing is copied for rows <= 0. source and destination never overlap.
// Returns 0, the row copy's one result: with a fresh destination of the right
// size there is nothing that can fail, so the helpers need not test it.
int copy_rows_flipped(const std::uint8_t *source, std::size_t stride, std::int32_t rows,
                      std::uint8_t *destination, bool invert = false);

} // namespace plotbridge
