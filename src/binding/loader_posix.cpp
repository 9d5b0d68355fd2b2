// POSIX loader: dlopen by bare name, so LD_LIBRARY_PATH, the run path and the
// system's directories decide; ELF constructor and destructor as notifications.
#include <dlfcn.h>
#include <time.h>

#include "binding.h"
#include "loader.h"

namespace plotbridge::loader {

const char *const client_library_name = "libdg_client.so";

Module open_library(const char *name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// dlsym hands entries over as data pointers; POSIX guarantees they convert.
static_assert(sizeof(void *) == sizeof(Entry), "an entry address fits a data pointer");

Entry find_entry(Module module, const char *name)
{
    return reinterpret_cast<Entry>(dlsym(module, name));
}

void pause_briefly()
{
    const timespec moment{0, 1000000}; // 1 ms
    nanosleep(&moment, nullptr);
}

} // namespace plotbridge::loader

namespace {

// A constructor cannot fail the host's load: an unbound library stays loaded,
// and init_plot_bridge tries to bind again.
__attribute__((constructor)) void on_process_attach()
{
    (void)plotbridge::process_attach();
}

__attribute__((destructor)) void on_process_detach()
{
    plotbridge::process_detach();
}

} // namespace
