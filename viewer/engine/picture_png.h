// Pictures as PNG files, top row first as a person sees them, one PNG pixel
// per raster pixel, 8-bit grey for both formats.
#pragma once

#include <string>

#include "store.h"

namespace pbview {

// The PNG bytes of a picture; empty if libpng fails.
std::string encode_png(const Picture &picture);

// Writes the picture as DIR/<id>.png, through a temporary file so that a
// reader never sees half a file. False on failure.
bool write_png_file(const std::string &dir, const Picture &picture);

} // namespace pbview
