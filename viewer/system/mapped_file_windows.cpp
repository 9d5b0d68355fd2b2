// A file mapped read-only on Windows: the view outlives its file and mapping
// handles, which are closed at once. The system refuses to cut a file while a
// view of it is mapped (ERROR_USER_MAPPED_FILE), so a recording never shrinks
// under its reader here.
#include <windows.h>

#include "system/files.h"
#include "system/mapped_file.h"
#include "system/text_windows.h"

namespace sys {

MappedFile::MappedFile(const std::string &path)
{
    // Shared for writing too: a recording may still be growing.
    const HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (file != INVALID_HANDLE_VALUE && ::GetFileType(file) != FILE_TYPE_DISK) {
        error_ = path + ": a pipe or a device, not a recording";
    } else if (file == INVALID_HANDLE_VALUE || !::GetFileSizeEx(file, &size)) {
        error_ = path + ": " + error_text(last_error());
    } else if (size.QuadPart > 0) {
        const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const void *at =
            mapping != nullptr ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (at == nullptr) {
            error_ = path + ": " + error_text(last_error());
        } else {
            data_ = static_cast<const uint8_t *>(at);
            size_ = static_cast<size_t>(size.QuadPart);
        }
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
    }
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
}

bool MappedFile::holds(uint64_t end, bool) const
{
    return end <= size_;
}

uint64_t MappedFile::lost_from() const
{
    return size_;
}

} // namespace sys
