// MinGW's start-up code calls this DllMain before it runs the library's atexit
// list at DLL_PROCESS_DETACH, so the exit handler already sees the flag; a
// non-null reserved there means the process is terminating (not FreeLibrary).
// This library detaches before PlotBridge (loaded after it), so PlotBridge's
// DestroyEngine sees it too.
//
// Windows has stopped the other threads by then; Wine only marks them ended
// and stops each a moment later, so the background thread may still be in the
// middle of its work. The flag and the thread's round of work are a pair of
// sequentially consistent flags: either the thread sees the flag and touches
// nothing more, or this sees the round and waits for it to end (bounded: a
// thread stopped inside it never ends it).
#include <windows.h>

#include <atomic>

#include "process_end.h"

namespace client {
namespace {

std::atomic<bool> ending{false};
std::atomic<bool> working{false};
constexpr int round_wait_ms = 100;

} // namespace

bool process_ending()
{
    return ending.load();
}

bool begin_background_work()
{
    working.store(true);
    if (ending.load()) {
        working.store(false);
        return false;
    }
    return true;
}

void end_background_work()
{
    working.store(false);
}

} // namespace client

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        client::ending.store(true);
        // Not a wait for a thread to end: a round ends within a send deadline.
        for (int waited = 0; client::working.load() && waited < client::round_wait_ms; ++waited) {
            ::Sleep(1);
        }
    }
    return TRUE;
}
