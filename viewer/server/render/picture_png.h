// Pictures as PNG, top row first as a person sees them, one PNG pixel per
// raster pixel: 8-bit grey pictures as 8-bit grey, 1-bit ones as 1-bit grey
// (0 black, 1 white, as sent). Rows go from the raster to libspng one at a time,
// straight from the picture's memory, at zlib level 1 (grey ones with the Up
// filter and run-length matching): fast, and still well compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/history/store.h"

namespace server {

// Takes PNG bytes as they are made; false stops the encoding.
using PngSink = bool (*)(void *context, const uint8_t *bytes, size_t size);

// Encodes the picture into sink; false when the encoder or the sink fails.
bool write_png(const Picture &picture, PngSink sink, void *context);

// The PNG bytes of a picture; empty on failure (out of memory included).
std::string encode_png(const Picture &picture);

// Writes the picture as DIR/<id>.png (picture_file_name), through a
// temporary file so that a reader never sees half a file. Empty on success,
// else why not: "cannot write PATH: reason".
std::string write_png_file(const std::string &dir, const Picture &picture);

} // namespace server
