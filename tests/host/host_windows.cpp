/*
 * Maps the scenario host's loader and thread calls onto LoadLibraryA, GetProcAddress, FreeLibrary
 * and CreateThread, naming the libraries by their DLL files; each thread started this way brings
 * the loaded DLLs an attach and a detach notification.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host_os.h"

namespace host {

const char *const bridge_library_name = "PlotBridge.dll";
const char *const client_library_name = "dg_client.dll";

void *open_library(const char *name) { return LoadLibraryA(name); }
// GetModuleHandleA neither loads the DLL nor adds a reference to it.
void *loaded_library(const char *name) { return GetModuleHandleA(name); }
void *find_symbol(void *library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
bool close_library(void *library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

namespace {
DWORD WINAPI idle(LPVOID) { return 0; }
} // namespace

bool run_idle_thread()
{
    // Brings every loaded DLL's DllMain a thread attach and a thread detach.
    HANDLE thread = CreateThread(nullptr, 0, idle, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    // Only WAIT_OBJECT_0 counts as ended; the handle is closed either way.
    const bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

namespace {
DWORD WINAPI run_body(LPVOID body)
{
    reinterpret_cast<void (*)()>(body)();
    return 0;
}
} // namespace

bool run_threads(int count, void (*body)())
{
    // As on POSIX, at most 64 threads start, so a larger count returns false after those 64 end.
    HANDLE threads[64];
    int started = 0;
    for (; started < count && started < 64; ++started) {
        threads[started] =
            CreateThread(nullptr, 0, run_body, reinterpret_cast<void *>(body), 0, nullptr);
        // A failed start ends the loop; only the threads already started are waited for and
        // closed.
        if (threads[started] == nullptr) {
            break;
        }
    }
    for (int i = 0; i < started; ++i) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    return started == count;
}

} // namespace host
