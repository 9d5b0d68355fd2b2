// MinGW's start-up code calls this DllMain before it runs the library's atexit
// list at DLL_PROCESS_DETACH, so the exit handler already sees the flag; a
// non-null reserved there means the process is terminating (not FreeLibrary).
// This library detaches before PlotBridge (loaded after it), so PlotBridge's
// DestroyEngine sees it too.
#include <windows.h>

#include "client/process_end.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        client::process_is_ending();
    }
    return TRUE;
}
