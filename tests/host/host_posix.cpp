/*
 * Maps the scenario host's loader and thread calls onto dlopen, dlsym, dlclose and pthreads,
 * naming the libraries by their .so files.
 */
#include <dlfcn.h>
#include <pthread.h>

#include "host_os.h"

namespace host {

const char *const bridge_library_name = "libPlotBridge.so";
const char *const client_library_name = "libdg_client.so";

void *open_library(const char *name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
// RTLD_NOLOAD gives the handle of a library already in the process and null otherwise, without
// loading it; a handle it gives also holds a reference.
void *loaded_library(const char *name) { return dlopen(name, RTLD_NOW | RTLD_NOLOAD); }
void *find_symbol(void *library, const char *name) { return dlsym(library, name); }
bool close_library(void *library) { return dlclose(library) == 0; }

bool run_idle_thread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != 0) {
        return false;
    }
    return pthread_join(thread, nullptr) == 0;
}

bool run_threads(int count, void (*body)())
{
    // At most 64 threads start: a larger count runs 64, waits for them and returns false.
    pthread_t threads[64];
    int started = 0;
    for (; started < count && started < 64; ++started) {
        if (pthread_create(
                &threads[started], nullptr,
                [](void *run) -> void * {
                    // The body travels through the void pointer argument and is cast back to a
                    // function here.
                    reinterpret_cast<void (*)()>(run)();
                    return nullptr;
                },
                reinterpret_cast<void *>(body)) != 0) {
            break;
        }
    }
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    return started == count;
}

} // namespace host
