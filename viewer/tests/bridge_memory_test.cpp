// PlotBridge's entries through this client with every allocation on their path
// failing in turn: no exception reaches the host. init_plot_bridge returns the
// client's code made negative (-7, no memory); a helper returns -1 when its own
// buffer could not be had (nothing sent), or 0 with the client's drop counted;
// the viewer receives exactly what was neither.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plot_bridge.h"
#include "testing/failing_allocator.h"
#include "testing/viewer_process.h"
#include "tests/client_child.h"

namespace {

using namespace std::chrono_literals;

// Rows padded to 4 bytes: 33 grey pixels take 36.
const uint8_t pixels[36 * 17] = {};
const int32_t samples[] = {3, 1, 4, 1, 5, 9, 2, 6};

struct Helper {
    const char *name;
    std::function<int32_t()> call;
    int calls; // client calls it makes when it draws
    // Whether its path allocates at all: ShowFunc's lines go into a batch
    // made for them when the engine opened.
    bool allocates = true;
};

uint64_t client_dropped_calls()
{
    void *client = dlopen("libdg_client.so", RTLD_NOW | RTLD_NOLOAD);
    const auto dropped =
        client != nullptr ? reinterpret_cast<uint64_t (*)()>(dlsym(client, "dg_client_dropped_calls"))
                          : nullptr;
    return dropped != nullptr ? dropped() : UINT64_MAX;
}

TEST(BridgeMemory, EveryAllocationOnEachHelpersPathFailsIntoACode)
{
    const std::vector<Helper> helpers = {
        {"init_plot_bridge", [] { return init_plot_bridge(); }, 0},
        {"DrawGrayImage", [] { return DrawGrayImage(pixels, 33, 17); }, 1},
        {"DrawBWImage", [] { return DrawBWImage(pixels, 33, 17); }, 1},
        {"DrawBWImageReverse", [] { return DrawBWImageReverse(pixels, 33, 17); }, 1},
        {"ShowFunc", [] { return ShowFunc(samples, 8, 10, 10, 50); }, 9, false},
    };
    const std::string dir = temp_dir();
    ViewerProcess viewer({"--log", dir + "/calls.log"});
    ASSERT_TRUE(viewer.running());
    const std::string port = std::to_string(viewer.port());
    int delivered = 0;
    for (const Helper &helper : helpers) {
        SCOPED_TRACE(helper.name);
        bool any_failed = false;
        for (uint64_t index = 0; index < 64; ++index) {
            SCOPED_TRACE("allocation " + std::to_string(index));
            const std::string result = dir + "/result";
            const int status = run_in_child(
                [&] {
                    setenv("DG_CLIENT_PORT", port.c_str(), 1);
                    if (helper.calls != 0 && init_plot_bridge() != 0) {
                        return 10;
                    }
                    const uint64_t before = client_dropped_calls();
                    failing_allocator::fail_at(index);
                    const int32_t code = helper.call();
                    const bool failed = failing_allocator::failed();
                    failing_allocator::off();
                    FILE *out = std::fopen(result.c_str(), "w");
                    std::fprintf(out, "%d %d %llu\n", code, failed ? 1 : 0,
                                 static_cast<unsigned long long>(client_dropped_calls() - before));
                    std::fclose(out);
                    return DestroyEngine(g_hPlotBridge) == 0 ? 0 : 11;
                },
                20s);
            ASSERT_EQ(status, 0) << "the child crashed or an exception reached it";
            int code = 0;
            int failed = 0;
            unsigned long long counted = 0;
            FILE *in = std::fopen(result.c_str(), "r");
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(std::fscanf(in, "%d %d %llu", &code, &failed, &counted), 3);
            std::fclose(in);
            if (helper.calls == 0) {
                EXPECT_TRUE(code == 0 || code == -7) << code;
                EXPECT_EQ(counted, code == -7 ? 1u : 0u);
            } else if (code == -1) {
                EXPECT_EQ(counted, 0u); // its own buffer: nothing reached the client
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_LE(counted, static_cast<unsigned long long>(helper.calls));
                delivered += helper.calls - static_cast<int>(counted);
            }
            if (failed == 0) {
                break;
            }
            any_failed = true;
        }
        EXPECT_EQ(any_failed, helper.allocates);
    }
    viewer.wait_for([](const nlohmann::json &s) {
        for (const auto &session : s["sessions"]) {
            if (session["open"]) {
                return false;
            }
        }
        return true;
    });
    std::istringstream lines(read_file(dir + "/calls.log"));
    std::string line;
    int logged = 0;
    while (std::getline(lines, line)) {
        logged += line.find(" CreateDotGazerEngine(") == std::string::npos &&
                  line.find(" DestroyEngine(") == std::string::npos;
    }
    EXPECT_EQ(logged, delivered);
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
