/*
 * Turns a stored raster into PNG bytes through libpng's simplified write API and saves them under
 * the picture's id. Format 1 rasters, one bit per pixel, are first widened into a temporary buffer
 * of one grey byte per pixel; any other format is handed to libpng as its stored rows, read as
 * grey bytes. write_png_file encodes first, so a failed encoding leaves nothing on disk.
 */
#include "picture_png.h"

#include <cstdio>
#include <png.h>
#include <vector>

namespace pbview {

std::string encode_png(const Picture &p)
{
    const auto width = static_cast<size_t>(p.width);
    const auto height = static_cast<size_t>(p.height);
    const auto stride = static_cast<size_t>(pbv::row_bytes(p.format, p.width));
    std::vector<uint8_t> grey;
    const uint8_t *rows = p.pixels();
    size_t row_step = stride;
    if (p.format == 1) {
        // One grey byte per bit: 0 black, 1 white, the leftmost pixel in the top bit.
        grey.resize(width * height);
        for (size_t row = 0; row < height; ++row) {
            const uint8_t *in = p.pixels() + row * stride;
            uint8_t *out = grey.data() + row * width;
            for (size_t x = 0; x < width; ++x) {
                // Example: x = 10 reads byte in[1] shifted right by 7 - 2 = 5, so the pixel is
                // white when that byte's bit 0x20 is set.
                out[x] = (static_cast<unsigned>(in[x / 8]) >> (7 - x % 8) & 1u) != 0 ? 255 : 0;
            }
        }
        rows = grey.data();
        row_step = width;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;
    // A negative stride tells libpng that the bottom row comes first.
    const auto signed_step = -static_cast<png_int_32>(row_step);
    png_alloc_size_t size = 0;
    // The first call, given no buffer, only reports in size how many bytes the PNG needs; the
    // second writes into a string of that size, and the resize keeps the final size it reports.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rows, signed_step, nullptr)) {
        png_image_free(&image);
        return {};
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rows, signed_step, nullptr)) {
        png_image_free(&image);
        return {};
    }
    out.resize(size);
    return out;
}

bool write_png_file(const std::string &dir, const Picture &picture)
{
    const std::string bytes = encode_png(picture);
    if (bytes.empty()) {
        return false;
    }
    const std::string path = dir + "/" + std::to_string(picture.id) + ".png";
    const std::string temporary = path + ".part";
    std::FILE *file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The .part file is removed when the write, the close or the rename fails, so DIR never holds
    // a partial <id>.png.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace pbview
