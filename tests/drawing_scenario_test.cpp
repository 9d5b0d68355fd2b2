// The drawing helpers and the exported variables seen from real host
// processes: what reaches the client library through the platform's loader is
// what the host drew, and a host linked against PlotBridge reads its variables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scenario.h"

using scenario::lines_starting;
using scenario::run;
using scenario::Variant;
using Lines = std::vector<std::string>;

namespace {

// Buffer addresses differ from run to run.
Lines without_addresses(const Lines &lines)
{
    Lines out;
    for (std::string line : lines) {
        for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
            const size_t end = line.find_first_not_of("0123456789abcdef", at + 2);
            line.replace(at + 2, end - (at + 2), "?");
        }
        out.push_back(line);
    }
    return out;
}

} // namespace

TEST(Drawing, RastersReachTheClientIntact)
{
    // The host checks every byte the client got, padding included; here go the
    // shapes that matter: odd widths, a second stride word, empty rasters.
    const struct {
        const char *command;
        const char *call;
        const char *image;
    } cases[] = {
        {"gray:5:3:11", "call DrawMemImage(7,2,0,0,5,3,97,97,0x?,24)", "image ok 24"},
        {"gray:4:1:12", "call DrawMemImage(7,2,0,0,4,1,97,97,0x?,4)", "image ok 4"},
        {"bwrev:33:3:13", "call DrawMemImage(7,1,0,0,33,3,97,97,0x?,24)", "image ok 24"},
        {"bw:33:3:13", "call DrawMemImage(7,1,0,0,33,3,97,97,0x?,24)", "image ok 24"},
        {"bw:1:2:14", "call DrawMemImage(7,1,0,0,1,2,97,97,0x?,8)", "image ok 8"},
        {"gray:7:0:15", "call DrawMemImage(7,2,0,0,7,0,97,97,0x?,0)", "image ok 0"},
        {"gray:0:5:16", "call DrawMemImage(7,2,0,0,0,5,97,97,0x?,0)", "image ok 0"},
    };
    std::vector<std::string> commands = {"init", "log"};
    Lines want_calls;
    Lines want_images;
    for (const auto &c : cases) {
        commands.insert(commands.end(), {c.command, "log"});
        want_calls.push_back(c.call);
        want_images.push_back(c.image);
    }
    const std::string out = run(Variant::full, commands);
    EXPECT_EQ(lines_starting(out, "draw "), Lines(std::size(cases), "draw 0")) << out;
    EXPECT_EQ(lines_starting(out, "image "), want_images) << out;
    EXPECT_EQ(without_addresses(lines_starting(out, "call DrawMemImage")), want_calls) << out;
}

TEST(Drawing, CurvesReachTheClientIntact)
{
    const struct {
        const char *command;
        Lines calls;
    } cases[] = {
        {"func:3:100:20:50:0,5,10",
         {"call DrawRect(7,20,100,23,150,0,16777215,16777215)",
          "call DrawLine(7,20,150,23,150,0,255)", "call DrawLine(7,20,150,21,125,0,255)",
          "call DrawLine(7,21,125,22,100,0,255)"}},
        // Negative coordinates and samples cross the boundary as they are.
        {"func:2:-10:-20:5:3,-3",
         {"call DrawRect(7,-20,-10,-18,-5,0,16777215,16777215)",
          "call DrawLine(7,-20,-5,-18,-5,0,255)", "call DrawLine(7,-20,-10,-19,0,0,255)"}},
    };
    for (const auto &c : cases) {
        const std::string out = run(Variant::full, {"init", "log", c.command, "log"});
        EXPECT_EQ(lines_starting(out, "func "), Lines{"func 0"}) << c.command << "\n" << out;
        EXPECT_EQ(lines_starting(out, "call Draw"), c.calls) << c.command << "\n" << out;
    }
}

TEST(ImportingHost, ReadsTheVariablesAsData)
{
    // The example host links against PlotBridge: it reads g_hPlotBridge and
    // calls through DrawString as imported data, not as functions.
    const std::string log = testing::TempDir() + "plotbridge_trace_host_log.txt";
    std::remove(log.c_str());
    const std::string out = scenario::run_program(
        Variant::full, scenario::staged_program("trace_host"), {}, {"DGTEST_LOG=" + log});
    EXPECT_EQ(out, "init_plot_bridge     0 (engine 7)\nDrawGrayImage        0\n"
                   "DrawBWImage          0\nDrawBWImageReverse   0\nShowFunc             0\n"
                   "DrawString           0\n");
    const std::string calls = scenario::read_file(log);
    EXPECT_EQ(lines_starting(calls, "DrawString"), Lines{"DrawString(7,10,115,\"row sums\",255)"})
        << calls;
    EXPECT_EQ(lines_starting(calls, "DestroyEngine"), Lines{"DestroyEngine(7)"}) << calls;
    std::remove(log.c_str());
}
