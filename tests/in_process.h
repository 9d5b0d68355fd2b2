// The real PlotBridge and the recording double, loaded into the test process
// itself, for tests that make many calls and compare what reached the client.
// The engine opens once per process; scenarios that need a fresh process use
// the scenario host instead (scenario.h).
//
// The test runs with LD_LIBRARY_PATH naming the staged folder of a double
// (the full one unless the test names another variant), so PlotBridge binds it
// by its bare name as a host's would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plot_bridge.h"

namespace in_process {

// One recorded client call: its entry name and its arguments as the double
// wrote them (numbers in decimal, strings quoted, pointers as 0x...).
struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call &other) const { return name == other.name && args == other.args; }
};

struct Bridge {
    // PlotBridge's exports, as a host sees them.
    int32_t(PB_CALL *init_plot_bridge)(void);
    int32_t(PB_CALL *DrawGrayImage)(const void *, int32_t, int32_t);
    int32_t(PB_CALL *DrawBWImage)(const void *, int32_t, int32_t);
    int32_t(PB_CALL *DrawBWImageReverse)(const void *, int32_t, int32_t);
    int32_t(PB_CALL *ShowFunc)(const int32_t *, int32_t, int32_t, int32_t, int32_t);
    int32_t *g_hPlotBridge;

    // Forgets what the double recorded so far.
    void clear() const;
    // The calls recorded since the last clear().
    std::vector<Call> calls() const;
    // The bytes given to the index-th DrawMemImage since the last clear().
    std::vector<unsigned char> image(int32_t index) const;
    // How the double's CreateDotGazerEngine answers from now on.
    void set_create(int32_t result, int32_t handle) const;
    // The address of one of PlotBridge's exports, e.g. an entry variable that a
    // test points at a function of its own for a while.
    void *export_address(const char *name) const;
};

// Loads both once per process; aborts the test program when they cannot be.
const Bridge &bridge();

std::ostream &operator<<(std::ostream &out, const Call &call);

} // namespace in_process
