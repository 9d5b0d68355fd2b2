// The shared engine: one per process, opened on first need.
#include <atomic>

#include "binding.h"
#include "loader.h"

namespace {

constexpr const char *engine_address = "127.0.0.1";
constexpr int32_t engine_port = 8000;
constexpr const char *client_name = "Plot_Bridge";

// Held while one thread opens the engine. A flag rather than a mutex: with
// no viewer every call comes here, and a flag costs half as much; a thread
// that finds it held waits politely (a start may take a second).
std::atomic<bool> g_starting{false};

class StartLock {
  public:
    StartLock()
    {
        while (g_starting.exchange(true, std::memory_order_acquire)) {
            plotbridge::loader::pause_briefly();
        }
    }
    ~StartLock() { g_starting.store(false, std::memory_order_release); }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;
};

} // namespace

extern "C" {

PB_API int32_t g_hPlotBridge = 0;

// Open: one atomic read, no lock. Otherwise one thread at a time tries, so
// threads making their first calls together open one engine; a failed start
// is tried again by the next call.
PB_API int32_t PB_CALL init_plot_bridge(void)
{
    if (plotbridge::engine_handle() != 0) {
        return 0;
    }
    const StartLock hold;
    if (plotbridge::engine_handle() != 0) {
        return 0; // another thread opened it while this one waited
    }
    if (plotbridge::load_client_library() != 0) {
        return -1;
    }
    if (CreateDotGazerEngine == nullptr) {
        return -1;
    }
    const int32_t code = CreateDotGazerEngine(engine_address, engine_port, client_name,
                                              &g_hPlotBridge);
    // Failure codes come back negative; INT32_MIN is negative already.
    return code > 0 ? -code : code;
}

} // extern "C"
