// Windows loader: LoadLibraryA by bare file name, so the loader's search order
// decides (the host's folder first); DllMain as notifications.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "binding.h"
#include "loader.h"

namespace plotbridge::loader {

const char *const client_library_name = "dg_client.dll";

Module open_library(const char *name)
{
    return LoadLibraryA(name);
}

Entry find_entry(Module module, const char *name)
{
    return reinterpret_cast<Entry>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void pause_briefly()
{
    Sleep(1);
}

} // namespace plotbridge::loader

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // FALSE fails the host's load when the client cannot be loaded.
        return plotbridge::process_attach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        plotbridge::process_detach();
        return TRUE;
    default:
        return TRUE;
    }
}
