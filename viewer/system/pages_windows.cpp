// Pages on Windows: a large buffer reserves address space for the largest
// message at once and commits pages as it grows, so growing never moves it.
// Reserved address space costs no memory, and a 64-bit process has ample.
#include <windows.h>

#include <cstring>

#include "system/pages.h"

namespace sys::pages {
namespace {

// A message's body is at most 2 GiB + 4 KiB: one reservation holds any.
constexpr size_t reach = size_t{4} << 30;

bool commit(void *at, size_t size)
{
    return ::VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

} // namespace

size_t rounded(size_t size)
{
    static const size_t page = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<size_t>(info.dwPageSize);
    }();
    return (size + page - 1) / page * page;
}

void *map(size_t size)
{
    const size_t whole = rounded(size);
    void *at = ::VirtualAlloc(nullptr, whole > reach ? whole : reach, MEM_RESERVE, PAGE_NOACCESS);
    if (at == nullptr) {
        return nullptr;
    }
    if (!commit(at, whole)) {
        ::VirtualFree(at, 0, MEM_RELEASE);
        return nullptr;
    }
    return at;
}

void *grow(void *at, size_t held, size_t size)
{
    const size_t whole = rounded(size);
    if (whole <= held) {
        return at;
    }
    // Within the reservation: commit what follows, in place.
    MEMORY_BASIC_INFORMATION next{};
    char *end = static_cast<char *>(at) + held;
    if (::VirtualQuery(end, &next, sizeof next) == sizeof next && next.AllocationBase == at &&
        next.State == MEM_RESERVE && next.RegionSize >= whole - held) {
        return commit(end, whole - held) ? at : nullptr;
    }
    // Past it (larger than any message): a new reservation, the bytes copied.
    void *moved = map(whole);
    if (moved != nullptr) {
        std::memcpy(moved, at, held);
        unmap(at, held);
    }
    return moved;
}

bool trim(void *at, size_t held, size_t size)
{
    const size_t whole = rounded(size);
    return whole >= held ||
           ::VirtualFree(static_cast<char *>(at) + whole, held - whole, MEM_DECOMMIT) != 0;
}

void unmap(void *at, size_t)
{
    ::VirtualFree(at, 0, MEM_RELEASE);
}

} // namespace sys::pages
