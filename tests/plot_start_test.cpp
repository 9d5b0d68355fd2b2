// ShowFunc in a process whose engine has never opened: each lazy-start test
// tries again, and each client call passes the handle as it then stands.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "in_process.h"
#include "plot_reference.h"

using in_process::bridge;
using in_process::Call;
using plot_reference::Calls;
using plot_reference::line;
using plot_reference::rect;

namespace {

Call create_call()
{
    char address[32];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR,
                  reinterpret_cast<uintptr_t>(bridge().g_hPlotBridge));
    return {"CreateDotGazerEngine", {"\"127.0.0.1\"", "8000", "\"Plot_Bridge\"", address}};
}

// A start that fails twice, then opens engine 9.
int32_t starts = 0;
int32_t PB_CALL third_start_opens(const char *, int32_t, const char *, int32_t *engine)
{
    if (++starts < 3) {
        return 5;
    }
    *engine = 9;
    return 0;
}

const int32_t values[] = {0, 5, 10};

} // namespace

// Declared first: it needs an engine that never opened.
TEST(PlotWithoutEngine, EveryCallTriesToStartAndDrawsWithHandleZero)
{
    bridge().set_create(5, 0);
    ASSERT_EQ(*bridge().g_hPlotBridge, 0);
    bridge().clear();
    EXPECT_EQ(bridge().ShowFunc(values, 3, 100, 20, 50), 0);
    const Call create = create_call();
    // clang-format off
    const Calls want = {create, create, rect(0, 20, 100, 23, 150),
                        create, line(0, 20, 150, 23, 150),
                        create, line(0, 20, 150, 21, 125),
                        create, line(0, 21, 125, 22, 100)};
    // clang-format on
    EXPECT_EQ(bridge().calls(), want);
}

TEST(PlotWithoutEngine, DrawsWithTheEngineFromTheStartThatOpenedIt)
{
    ASSERT_EQ(*bridge().g_hPlotBridge, 0);
    auto &entry =
        *static_cast<PFN_CreateDotGazerEngine *>(bridge().export_address("CreateDotGazerEngine"));
    const PFN_CreateDotGazerEngine kept = entry;
    entry = third_start_opens;
    bridge().clear();
    EXPECT_EQ(bridge().ShowFunc(values, 3, 100, 20, 50), 0);
    entry = kept;
    // At entry and before the frame the start fails; before the baseline it
    // opens, and no later call tries again.
    EXPECT_EQ(starts, 3);
    const Calls want = {rect(0, 20, 100, 23, 150), line(9, 20, 150, 23, 150),
                        line(9, 20, 150, 21, 125), line(9, 21, 125, 22, 100)};
    EXPECT_EQ(bridge().calls(), want);
}
