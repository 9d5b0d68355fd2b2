// The recording's file on Windows: opened with no sharing for writes, so a
// second writer's open fails while this one holds it; readers may look in.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/record_file.h"

namespace platform {

namespace {

// The system's words for the last error, without the line end.
void system_reason(char *out, size_t size)
{
    // Read before any other call, since a later system call could set the last error anew.
    const DWORD error = ::GetLastError();
    // Language 0 lets the system choose; the text is written into out, at most size characters,
    // and a return of 0 means no text was found for the code.
    if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, out, static_cast<DWORD>(size), nullptr) == 0) {
        // With no system words for the code, the code itself is given after "error".
        std::snprintf(out, size, "error %lu", static_cast<unsigned long>(error));
    }
    // Trailing '\n', '\r' and '.' are stripped one at a time from the end, so "Access is
    // denied.\r\n" becomes "Access is denied".
    for (size_t end = std::strlen(out);
         end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r' || out[end - 1] == '.'); --end) {
        out[end - 1] = '\0';
    }
}

// path, UTF-8, as the wide calls take it; nullptr (the reason said) when it
// cannot be. Freed with delete[].
wchar_t *widened(const char *path, char *reason, size_t reason_size)
{
    // With -1 the count includes the terminator; MB_ERR_INVALID_CHARS makes bad UTF-8 fail with 0
    // instead of being replaced.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    // nothrow keeps the promise that nothing throws; a length of 0 leaves wide null, with the
    // conversion's error already set.
    wchar_t *wide = length > 0 ? new (std::nothrow) wchar_t[static_cast<size_t>(length)] : nullptr;
    if (wide == nullptr ||
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, length) != length) {
        // Only the failed allocation sets no error of its own, so one is set here for
        // system_reason to word.
        if (length > 0 && wide == nullptr) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        system_reason(reason, reason_size);
        // delete[] of nullptr does nothing, so both failures share this path.
        delete[] wide;
        return nullptr;
    }
    return wide;
}

} // namespace

RecordFile::Taken RecordFile::open(const char *path)
{
    close();
    wchar_t *wide = widened(path, reason_, sizeof reason_);
    if (wide == nullptr) {
        return Taken::failed;
    }
    // Not inherited by programs the writer starts.
    const HANDLE file = ::CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Freed before any return below, since only CreateFileW needs the wide path.
    delete[] wide;
    if (file == INVALID_HANDLE_VALUE) {
        // A sharing violation means a handle already open excludes this one's write access; that
        // is reported as busy.
        if (::GetLastError() == ERROR_SHARING_VIOLATION) {
            return refuse(Taken::busy);
        }
        system_reason(reason_, sizeof reason_);
        return Taken::failed;
    }
    // The share mode has excluded other writers since CreateFileW, so the size is looked at once,
    // with no second writer able to start in between.
    LARGE_INTEGER size{};
    Taken taken = Taken::ok;
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        taken = refuse(Taken::not_file);
    } else if (!::GetFileSizeEx(file, &size)) {
        system_reason(reason_, sizeof reason_);
        taken = Taken::failed;
    } else if (size.QuadPart != 0) {
        taken = refuse(Taken::not_empty);
    }
    if (taken != Taken::ok) {
        ::CloseHandle(file);
        return taken;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return Taken::ok;
}

bool RecordFile::append(const Chunk *chunks, size_t count)
{
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    for (size_t i = 0; i < count; ++i) {
        const auto *at = static_cast<const char *>(chunks[i].data);
        size_t left = chunks[i].size;
        while (left > 0) {
            // WriteFile takes a DWORD count, so a chunk goes in pieces of at most 0x40000000
            // bytes: 3 GiB takes three calls.
            const DWORD step = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD wrote = 0;
            // A write of zero bytes is taken as a failure too, or the loop would never end.
            if (!::WriteFile(file, at, step, &wrote, nullptr) || wrote == 0) {
                system_reason(reason_, sizeof reason_);
                return false;
            }
            // Advances by what the system took, which may be less than step.
            at += wrote;
            left -= wrote;
        }
    }
    return true;
}

bool RecordFile::cut(uint64_t size)
{
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size);
    // Moving the file pointer to size and marking the end there leaves the pointer at size, so the
    // next append writes from that point on.
    if (!::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        system_reason(reason_, sizeof reason_);
        return false;
    }
    return true;
}

void RecordFile::close()
{
    if (handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

} // namespace platform
