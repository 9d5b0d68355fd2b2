// Binding of the client library's entries, and the loader notifications.
#include "binding.h"

#include "loader.h"

extern "C" {

// The exported entry variables, null until bound and never cleared.
#define PB_DEFINE_ENTRY_VARIABLE(name, params, args) PB_API PFN_##name name = nullptr;
PB_CLIENT_ENTRIES(PB_DEFINE_ENTRY_VARIABLE)
#undef PB_DEFINE_ENTRY_VARIABLE

} // extern "C"

namespace plotbridge {
namespace {

// Written once, never cleared: the client library stays loaded for good.
loader::Module g_hClientModule = nullptr;

} // namespace

int32_t load_client_library()
{
    if (g_hClientModule != nullptr) {
        return 0;
    }
    g_hClientModule = loader::open_library(loader::client_library_name);
    if (g_hClientModule == nullptr) {
        return -1;
    }
#define PB_BIND_ENTRY(name, params, args)                                                          \
    name = reinterpret_cast<PFN_##name>(loader::find_entry(g_hClientModule, #name));
    PB_CLIENT_ENTRIES(PB_BIND_ENTRY)
#undef PB_BIND_ENTRY
    return 0;
}

bool process_attach()
{
    return load_client_library() == 0;
}

void process_detach()
{
    // Ends the engine with the handle as it stands, 0 when none was opened.
    // The handle itself is left as it is.
    if (DestroyEngine != nullptr) {
        (void)DestroyEngine(engine_handle());
    }
}

} // namespace plotbridge
