// ShowFunc bound to a client that lacks DrawRect and DrawLine.
#include <gtest/gtest.h>

#include <cstdint>

#include "in_process.h"

using in_process::bridge;

TEST(PlotWithoutDrawingEntries, ReturnsMinusOneAndCallsOnlyTheStart)
{
    const int32_t values[] = {0, 5, 10};
    EXPECT_EQ(bridge().ShowFunc(values, 3, 100, 20, 50), -1);
    EXPECT_EQ(bridge().ShowFunc(nullptr, 0, 0, 0, 10), -1);
    // The first call's lazy start opens the engine; nothing else reaches the client.
    const auto calls = bridge().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "CreateDotGazerEngine");
}
