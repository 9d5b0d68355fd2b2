#include "picture_png.h"

#include "out_dir.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <png.h>
#include <zlib.h>

namespace server {
namespace {

struct Output {
    PngSink sink;
    void *context;
};

void write_bytes(png_structp png, png_bytep bytes, png_size_t size)
{
    const auto *out = static_cast<const Output *>(png_get_io_ptr(png));
    if (!out->sink(out->context, bytes, size)) {
        png_error(png, "the sink failed");
    }
}

void flush_nothing(png_structp)
{
}

void quiet_warning(png_structp, png_const_charp)
{
}

// What failed is told by the caller, with its reason: libpng says nothing.
[[noreturn]] void quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// libpng reports errors by longjmp: nothing in this frame has a destructor.
bool encode(png_structp png, png_infop info, const Picture &p, Output &out)
{
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_write_fn(png, &out, write_bytes, flush_nothing);
    // Measured on 4096 x 4096 grey pictures, smooth and grainy: the Up filter
    // with run-length matching at level 1 was both the fastest and the
    // smallest (0.14 s and 7.5 MiB for a grainy one; the Sub filter with the
    // default strategy, 0.22 s and 8.4 MiB; no filter, 0.4 s and 12.5 MiB).
    png_set_compression_level(png, 1);
    if (p.format == PB_FORMAT_GRAY) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_compression_strategy(png, Z_RLE);
    } else {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
                 PB_FORMAT_BITS(p.format), PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const auto stride = static_cast<size_t>(wire::row_bytes(p.format, p.width));
    // The raster's rows go bottom-up: the last one is the top of the picture.
    for (auto row = static_cast<size_t>(p.height); row-- > 0;) {
        png_write_row(png, p.pixels() + row * stride);
    }
    png_write_end(png, info);
    return true;
}

} // namespace

bool write_png(const Picture &p, PngSink sink, void *context)
{
    if (PB_FORMAT_BITS(p.format) == 0 || p.width <= 0 || p.height <= 0 || p.width > max_png_side ||
        p.height > max_png_side ||
        wire::row_bytes(p.format, p.width) * static_cast<uint64_t>(p.height) > p.size) {
        return false;
    }
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    Output out{sink, context};
    const bool written = info != nullptr && encode(png, info, p, out);
    png_destroy_write_struct(&png, &info);
    return written;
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
    } out{std::fopen(temporary.c_str(), "wb"), 0};
    if (out.file == nullptr) {
        return "cannot create " + temporary + ": " + std::strerror(errno);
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
    } else if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    }
    if (!error.empty()) {
        std::remove(temporary.c_str());
    }
    return error;
}

} // namespace server
