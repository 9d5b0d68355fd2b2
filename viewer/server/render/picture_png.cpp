#include "server/render/picture_png.h"

#include "server/output/out_dir.h"
#include "system/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <spng.h>
#include <zlib.h>

namespace server {
namespace {

struct Output {
    PngSink sink;
    void *context;
};

int write_bytes(spng_ctx *, void *user, void *bytes, size_t size)
{
    const auto *out = static_cast<const Output *>(user);
    return out->sink(out->context, static_cast<const uint8_t *>(bytes), size) ? 0 : SPNG_IO_ERROR;
}

using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

} // namespace

bool write_png(const Picture &p, PngSink sink, void *context)
{
    if (PB_FORMAT_BITS(p.format) == 0 || p.width <= 0 || p.height <= 0 || p.width > max_png_side ||
        p.height > max_png_side ||
        wire::row_bytes(p.format, p.width) * static_cast<uint64_t>(p.height) > p.size) {
        return false;
    }
    const Context png(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (png == nullptr) {
        return false;
    }
    Output out{sink, context};
    const bool grey = p.format == PB_FORMAT_GRAY;
    spng_ihdr header{};
    header.width = static_cast<uint32_t>(p.width);
    header.height = static_cast<uint32_t>(p.height);
    header.bit_depth = static_cast<uint8_t>(PB_FORMAT_BITS(p.format));
    header.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    // Measured on 4096 x 4096 grey pictures, smooth and grainy: the Up filter
    // with run-length matching at level 1 was both the fastest and the
    // smallest (0.14 s and 7.5 MiB for a grainy one; the Sub filter with the
    // default strategy, 0.22 s and 8.4 MiB; no filter, 0.4 s and 12.5 MiB).
    // 1-bit rows are left unfiltered.
    if (spng_set_png_stream(png.get(), write_bytes, &out) != 0 ||
        spng_set_ihdr(png.get(), &header) != 0 ||
        spng_set_option(png.get(), SPNG_IMG_COMPRESSION_LEVEL, 1) != 0 ||
        spng_set_option(png.get(), SPNG_IMG_COMPRESSION_STRATEGY,
                        grey ? Z_RLE : Z_DEFAULT_STRATEGY) != 0 ||
        spng_set_option(png.get(), SPNG_FILTER_CHOICE,
                        grey ? SPNG_FILTER_CHOICE_UP : SPNG_DISABLE_FILTERING) != 0 ||
        spng_encode_image(png.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
        return false;
    }
    const auto stride = static_cast<size_t>(wire::row_bytes(p.format, p.width));
    const size_t used = (static_cast<size_t>(p.width) * header.bit_depth + 7) / 8;
    // The raster's rows go bottom-up: the last one is the top of the picture.
    // The last row's answer is SPNG_EOI, the PNG then finished.
    int result = 0;
    for (auto row = static_cast<size_t>(p.height); row-- > 0 && result == 0;) {
        result = spng_encode_row(png.get(), p.pixels() + row * stride, used);
    }
    return result == SPNG_EOI;
}

std::string encode_png(const Picture &picture)
{
    std::string png;
    const auto append = [](void *context, const uint8_t *bytes, size_t size) {
        try {
            static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(bytes),
                                                        size);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    };
    if (!write_png(picture, append, &png)) {
        return {};
    }
    return png;
}

std::string write_png_file(const std::string &dir, const Picture &picture)
{
    const std::string path = dir + "/" + picture_file_name(picture);
    const std::string temporary = path + ".part";
    struct Output {
        std::FILE *file;
        int error; // of the first write that failed
    } out{sys::open_stdio(temporary, "wb"), 0};
    if (out.file == nullptr) {
        return "cannot create " + temporary + ": " + sys::error_text(sys::last_error());
    }
    const auto put = [](void *context, const uint8_t *bytes, size_t size) {
        auto *to = static_cast<Output *>(context);
        if (std::fwrite(bytes, 1, size, to->file) != size) {
            to->error = errno;
            return false;
        }
        return true;
    };
    const bool encoded = write_png(picture, put, &out);
    std::string error;
    if (std::fclose(out.file) != 0 && out.error == 0) {
        out.error = errno;
    }
    if (out.error != 0) {
        error = "cannot write " + temporary + ": " + std::strerror(out.error);
    } else if (!encoded) {
        error = "cannot encode it as PNG (no memory, or PNG cannot hold it)";
    } else if (!sys::replace_file(temporary, path)) {
        error = "cannot rename " + temporary + " to " + path + ": " +
                sys::error_text(sys::last_error());
    }
    if (!error.empty()) {
        sys::remove_file(temporary);
    }
    return error;
}

} // namespace server
