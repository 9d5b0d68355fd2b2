// Windows threads and clocks for the client library.
#include <windows.h>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace platform {

// A slim reader/writer lock needs no clean-up of its own.
Mutex::Mutex() : native_(new SRWLOCK(SRWLOCK_INIT)) {}

Mutex::~Mutex()
{
    delete static_cast<SRWLOCK *>(native_);
}

void Mutex::lock()
{
    ::AcquireSRWLockExclusive(static_cast<SRWLOCK *>(native_));
}

bool Mutex::try_lock()
{
    return ::TryAcquireSRWLockExclusive(static_cast<SRWLOCK *>(native_)) != 0;
}

void Mutex::unlock()
{
    ::ReleaseSRWLockExclusive(static_cast<SRWLOCK *>(native_));
}

// An auto-reset event: one notify ends one wait, and is kept until then.
Signal::Signal() : native_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

void Signal::notify()
{
    ::SetEvent(static_cast<HANDLE>(native_));
}

void Signal::wait(int timeout_ms)
{
    ::WaitForSingleObject(static_cast<HANDLE>(native_),
                          timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
}

namespace {

DWORD WINAPI run_thread(void *body)
{
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

} // namespace

// The thread pins this DLL: a FreeLibrary never unmaps its code, and the
// unload notification (under the loader lock) never has to wait for it.
bool start_thread(void (*body)())
{
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&run_thread), &self)) {
        return false;
    }
    const HANDLE thread =
        ::CreateThread(nullptr, 0, run_thread, reinterpret_cast<void *>(body), 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    ::CloseHandle(thread);
    return true;
}

int wait_granularity_ms()
{
    return 16; // the default clock tick of 15.6 ms
}

int64_t now_ms()
{
    return static_cast<int64_t>(::GetTickCount64());
}

void pause_ms(int ms)
{
    ::Sleep(static_cast<DWORD>(ms));
}

std::string environment(const char *name)
{
    std::wstring wide_name;
    for (const char *c = name; *c != '\0'; ++c) {
        wide_name += static_cast<wchar_t>(*c); // names are ASCII
    }
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring value(length, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), &value[0], length);
    if (got == 0 || got >= length) {
        return {};
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(got),
                                            nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(got), &out[0], bytes,
                          nullptr, nullptr);
    return out;
}

} // namespace platform
