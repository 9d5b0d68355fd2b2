// The raster helpers' lazy start, in a process whose engine has never opened:
// one start attempt per call, made before anything else, and a failed one
// still draws, with handle 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_process.h"

using in_process::bridge;
using in_process::Call;

namespace {

// The recorded calls, by name, and each DrawMemImage's handle.
std::vector<std::string> summary()
{
    std::vector<std::string> out;
    for (const auto &call : bridge().calls()) {
        out.push_back(call.name == "DrawMemImage" ? call.name + " " + call.args.at(0) : call.name);
    }
    return out;
}

} // namespace

TEST(RasterStart, EachCallTriesOnceAndAFailedStartDrawsWithHandleZero)
{
    using Lines = std::vector<std::string>;
    const auto &b = bridge();
    b.set_create(5, 0);
    b.clear();
    const unsigned char rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    EXPECT_EQ(b.DrawGrayImage(rows, 4, 2), 0);
    EXPECT_EQ(b.DrawBWImage(rows, 32, 2), 0);
    EXPECT_EQ(b.DrawBWImageReverse(rows, 1, 1), 0);
    EXPECT_EQ(summary(), (Lines{"CreateDotGazerEngine", "DrawMemImage 0", "CreateDotGazerEngine",
                                "DrawMemImage 0", "CreateDotGazerEngine", "DrawMemImage 0"}));
    EXPECT_EQ(*b.g_hPlotBridge, 0);

    // Refused arguments still come after the start attempt.
    b.clear();
    EXPECT_EQ(b.DrawGrayImage(rows, -1, 2), -1);
    EXPECT_EQ(summary(), Lines{"CreateDotGazerEngine"});

    // Once a start succeeds, the handle is used and no start is tried again.
    b.set_create(0, 9);
    b.clear();
    EXPECT_EQ(b.DrawGrayImage(rows, 4, 2), 0);
    EXPECT_EQ(b.DrawBWImage(rows, 32, 2), 0);
    EXPECT_EQ(summary(), (Lines{"CreateDotGazerEngine", "DrawMemImage 9", "DrawMemImage 9"}));
}
