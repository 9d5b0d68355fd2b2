// Shared memory on Windows: a file mapping backed by the paging file, named in
// the session's own namespace (Local\). The region lives while either side
// holds a handle or a view of it, so nothing is left behind by a process that
// dies.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/shared_memory.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_made{0};

// Bits another process is unlikely to draw, so that no two viewers pick the
// same name; a name met anyway is refused below (ERROR_ALREADY_EXISTS).
uint64_t fresh_bits()
{
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u ^
           static_cast<uint64_t>(::GetTickCount64());
}

uint8_t *map(HANDLE mapping, size_t size)
{
    return static_cast<uint8_t *>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size));
}

} // namespace

bool SharedMemory::create(size_t size)
{
    close();
    const uint64_t wide = size;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::snprintf(name_, sizeof name_, "Local\\pbview-%lu-%u-%016llx",
                      static_cast<unsigned long>(::GetCurrentProcessId()), g_made.fetch_add(1),
                      static_cast<unsigned long long>(fresh_bits()));
        HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                              static_cast<DWORD>(wide >> 32),
                                              static_cast<DWORD>(wide), name_);
        if (mapping == nullptr) {
            break;
        }
        if (::GetLastError() == ERROR_ALREADY_EXISTS) {
            ::CloseHandle(mapping); // someone else's
            continue;
        }
        data_ = map(mapping, size);
        if (data_ == nullptr) {
            ::CloseHandle(mapping);
            break;
        }
        handle_ = reinterpret_cast<intptr_t>(mapping);
        size_ = size;
        return true;
    }
    name_[0] = '\0';
    return false;
}

bool SharedMemory::open(const char *name, size_t size)
{
    close();
    if (!take_name(name)) {
        return false;
    }
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_);
    // A view larger than the mapping fails, so a smaller region is refused here.
    data_ = mapping != nullptr ? map(mapping, size) : nullptr;
    if (data_ == nullptr) {
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
        name_[0] = '\0';
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(mapping);
    size_ = size;
    return true;
}

void SharedMemory::unlink()
{
}

void SharedMemory::sweep()
{
}

void SharedMemory::close()
{
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
    data_ = nullptr;
    handle_ = 0;
    size_ = 0;
    name_[0] = '\0';
}

} // namespace platform
