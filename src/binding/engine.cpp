// The shared engine: one per process, opened on first need.
#include "binding.h"

namespace {

constexpr const char *engine_address = "127.0.0.1";
constexpr int32_t engine_port = 8000;
constexpr const char *client_name = "Plot_Bridge";

} // namespace

extern "C" {

PB_API int32_t g_hPlotBridge = 0;

PB_API int32_t PB_CALL init_plot_bridge(void)
{
    if (g_hPlotBridge != 0) {
        return 0;
    }
    if (pb::load_client_library() != 0) {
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
