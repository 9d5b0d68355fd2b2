// Scratch on Linux. Below 32 MiB glibc soon serves a raster's size from memory
// already touched, freed by the call before. From 32 MiB up it maps fresh
// memory for every call, and faulted in 4 KiB at a time that memory cost ten
// times the copy (a 133 MiB page: over 500 ms, nearly all of it page faults).
// Asked for in 2 MiB pages, the faults almost vanish.
#include <sys/mman.h>

#include "scratch.h"

namespace plotbridge {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// glibc's largest mmap threshold on 64-bit systems.
constexpr std::size_t always_fresh = std::size_t{32} << 20;

} // namespace

void *allocate_scratch(std::size_t size)
{
    if (size < always_fresh) {
        return std::malloc(size != 0 ? size : 1);
    }
    // aligned_alloc wants a whole number of alignments; overflow is out of
    // reach, as a raster is at most INT32_MAX bytes.
    const std::size_t whole = (size + huge_page - 1) / huge_page * huge_page;
    void *at = std::aligned_alloc(huge_page, whole);
    if (at != nullptr) {
        // Only advice: without it the memory is the same, just slower to fill.
        (void)::madvise(at, whole, MADV_HUGEPAGE);
    }
    return at;
}

} // namespace plotbridge
