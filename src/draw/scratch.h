// Memory for the bottom-up copy of a raster: one implementation per platform,
// chosen by the build (scratch_posix.cpp, scratch_windows.cpp).
//
// Contract: allocate_scratch answers null when there is no memory, and what it
// answers is released with std::free, so a ScratchBuffer holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace plotbridge {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using ScratchBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// At least size bytes (one for zero), ready to be written once from start to
// end.
void *allocate_scratch(std::size_t size);

} // namespace plotbridge
