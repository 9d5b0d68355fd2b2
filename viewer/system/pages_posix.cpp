// Pages on Linux: anonymous mappings, grown by mremap, which moves the pages
// themselves rather than their bytes.
#include <sys/mman.h>
#include <unistd.h>

#include "system/pages.h"

namespace sys::pages {

size_t rounded(size_t size)
{
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

namespace {

// Large messages fault in 2 MiB at a time rather than 4 KiB: fewer faults
// while the bytes are copied in. Only advice; its failure changes nothing.
void *advised(void *at, size_t size)
{
    if (at == MAP_FAILED) {
        return nullptr;
    }
    (void)::madvise(at, size, MADV_HUGEPAGE);
    return at;
}

} // namespace

void *map(size_t size)
{
    const size_t whole = rounded(size);
    return advised(
        ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), whole);
}

void *grow(void *at, size_t held, size_t size)
{
    const size_t whole = rounded(size);
    return advised(::mremap(at, held, whole, MREMAP_MAYMOVE), whole);
}

bool trim(void *at, size_t held, size_t size)
{
    const size_t whole = rounded(size);
    return whole >= held || ::munmap(static_cast<char *>(at) + whole, held - whole) == 0;
}

void unmap(void *at, size_t held)
{
    ::munmap(at, held);
}

} // namespace sys::pages
