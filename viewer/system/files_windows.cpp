// Files on Windows: UTF-8 names through the wide calls, so that any name
// works whatever the code page; errors worded by FormatMessage.
#include <windows.h>

#include <ctime>

#include "system/files.h"
#include "system/text_windows.h"

namespace sys {

namespace {

// Some systems (Wine among them) have no words for Winsock's codes: the few
// a viewer meets are named here, the rest by number.
std::string unworded(int code)
{
    static const struct {
        int code;
        const char *name;
        const char *meaning;
    } known[] = {
        {10013, "WSAEACCES", "access denied (another program may hold the port for itself)"},
        {10024, "WSAEMFILE", "too many open sockets"},
        {10048, "WSAEADDRINUSE", "address already in use"},
        {10049, "WSAEADDRNOTAVAIL", "address not available"},
        {10050, "WSAENETDOWN", "the network is down"},
        {10053, "WSAECONNABORTED", "connection aborted"},
        {10054, "WSAECONNRESET", "connection reset by peer"},
        {10055, "WSAENOBUFS", "no buffer space available"},
        {10060, "WSAETIMEDOUT", "connection timed out"},
        {10061, "WSAECONNREFUSED", "connection refused"},
        {10093, "WSANOTINITIALISED", "Winsock is not started"},
    };
    for (const auto &k : known) {
        if (k.code == code) {
            return std::string(k.meaning) + " (" + k.name + ", " + std::to_string(code) + ")";
        }
    }
    return "error " + std::to_string(code);
}

} // namespace

int last_error()
{
    return static_cast<int>(::GetLastError());
}

std::string error_text(int code)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string said = length > 0 ? narrow(std::wstring(text, length)) : std::string();
    ::LocalFree(text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' ||
                             said.back() == '.')) {
        said.pop_back();
    }
    if (said.empty()) {
        said = unworded(code);
    }
    return said;
}

std::FILE *open_stdio(const std::string &path, const char *mode)
{
    return ::_wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool make_directory(const std::string &path, bool &existed)
{
    const bool made = ::CreateDirectoryW(widen(path).c_str(), nullptr) != 0;
    existed = !made && ::GetLastError() == ERROR_ALREADY_EXISTS;
    return made;
}

bool replace_file(const std::string &from, const std::string &to)
{
    return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::string &path)
{
    return ::DeleteFileW(widen(path).c_str()) != 0;
}

std::tm utc_time(std::time_t t)
{
    std::tm utc{};
    ::gmtime_s(&utc, &t);
    return utc;
}

} // namespace sys
