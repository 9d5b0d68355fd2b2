// MinGW's start-up code calls this DllMain before it runs the library's atexit
// list at DLL_PROCESS_DETACH, so the exit handler already sees the flag; a
// non-null reserved there means the process is terminating (not FreeLibrary).
// This library detaches before PlotBridge (loaded after it), so PlotBridge's
// DestroyEngine sees it too.
//
// Waiting there for the background thread is safe: a thread that the exit
// stops gets no notification, so it never needs the loader lock.
#include <windows.h>

#include <atomic>

#include "process_end.h"

namespace client {
namespace {

std::atomic<bool> ending{false};
std::atomic<HANDLE> background{nullptr};
constexpr DWORD stop_wait_ms = 500;

} // namespace

bool process_ending()
{
    return ending.load();
}

void note_background_thread()
{
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &self, SYNCHRONIZE, FALSE, 0)) {
        background.store(self);
    }
}

} // namespace client

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        if (const HANDLE thread = client::background.load(); thread != nullptr) {
            (void)::WaitForSingleObject(thread, client::stop_wait_ms);
        }
        client::ending.store(true);
    }
    return TRUE;
}
