// Internal interface of the client binding and the shared engine.
#pragma once

#include "plot_bridge.h"

namespace plotbridge {

// Binds the client library unless it is bound already: 0 when bound, -1 when
// it cannot be loaded. Entries the client lacks stay null.
int32_t load_client_library();

// The loader's notifications. Attach answers whether the client is bound; on
// platforms where a library's load can fail, a false answer fails it.
bool process_attach();
void process_detach();

// The shared engine's handle as it stands. The client writes it atomically
// (once, under the start lock) while other threads may be drawing.
inline int32_t engine_handle()
{
    return __atomic_load_n(&g_hPlotBridge, __ATOMIC_ACQUIRE);
}

// The lazy-start rule: opens the shared engine while g_hPlotBridge is 0,
// ignoring the outcome; the caller then draws with whatever handle there is.
inline void lazy_start()
{
    if (engine_handle() == 0) {
        (void)init_plot_bridge();
    }
}

} // namespace plotbridge
