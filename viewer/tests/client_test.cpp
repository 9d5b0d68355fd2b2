// The client library against a real pbview process on ephemeral ports: what a
// host sees when the viewer is absent, killed, stalled, restarted or started
// late; calls from many threads; everything sent at exit; PlotBridge through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spng.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/dg_client.h"
#include "platform/listen.h"
#include "testing/viewer_process.h"
#include "tests/live_viewer.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
using namespace live_viewer;
using nlohmann::json;

TEST(Viewer, CreationFailuresComeBackAtOnceAndLeaveTheHandle)
{
    int32_t engine = 77;
    auto start = Clock::now();
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", unused_port(), "absent", &engine),
              DG_CLIENT_UNREACHABLE);
    EXPECT_TRUE(in_time(start, 200ms));
    EXPECT_EQ(CreateDotGazerEngine(nullptr, 8000, "x", &engine), DG_CLIENT_UNRESOLVED);
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", 0, "x", &engine), DG_CLIENT_UNRESOLVED);
    EXPECT_EQ(engine, 77);

    // Something that accepts but never welcomes is refused within the welcome
    // timeout.
    platform::Socket server = platform::no_socket;
    uint16_t port = 0;
    ASSERT_TRUE(platform::listen_loopback(0, 4, server, port));
    start = Clock::now();
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", port, "x", &engine), DG_CLIENT_REFUSED);
    EXPECT_TRUE(in_time(start, 3s));
    EXPECT_EQ(engine, 77);
    platform::close(server);
}

TEST(Viewer, KilledViewerNeitherKillsNorHoldsTheHost)
{
    auto viewer = std::make_unique<ViewerProcess>();
    ASSERT_TRUE(viewer->running());
    const int32_t e = open_engine(*viewer);
    const Raster big = make_raster(2, 256, 256, 9);
    ASSERT_EQ(send(e, big), 0);
    viewer->stop(SIGKILL);
    const uint64_t dropped_before = dg_client_dropped_calls();
    const auto start = Clock::now();
    int32_t last = 0;
    for (int i = 0; i < 50; ++i) {
        last = send(e, big);
    }
    EXPECT_TRUE(in_time(start, 3s));
    EXPECT_EQ(last, DG_CLIENT_DROPPED);
    EXPECT_GE(dg_client_dropped_calls() - dropped_before, 49u);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// A viewer stopped (as in a debugger), after the engine opened or before the
// first call: 100 rasters of 512 x 512 cost the host at most one cut-off, and
// once the viewer resumes the engine comes back to it in one new session.
TEST(Viewer, StoppedViewerCostsOneCutOffAndGetsTheEngineBack)
{
    const Raster big = make_raster(2, 512, 512, 3);
    const Raster small = make_raster(2, 4, 4, 4);
    for (const bool opened_first : {true, false}) {
        SCOPED_TRACE(opened_first ? "stopped after the engine opened" : "stopped before");
        ViewerProcess viewer;
        ASSERT_TRUE(viewer.running());
        int32_t e = opened_first ? open_engine(viewer) : 0;
        viewer.signal(SIGSTOP);
        // Each call opens the engine first if it is not open, as PlotBridge does.
        const auto draw = [&](const Raster &r) {
            if (e == 0) {
                (void)CreateDotGazerEngine("127.0.0.1", viewer.port(), "stopped", &e);
            }
            return send(e, r);
        };
        const auto start = Clock::now();
        for (int i = 0; i < 100; ++i) {
            (void)draw(big);
        }
        EXPECT_TRUE(in_time(start, 3s));
        viewer.signal(SIGCONT);
        const auto resumed = Clock::now();
        while ((e == 0 || draw(small) != 0) && in_time(resumed, 10s)) {
            (void)draw(small);
            std::this_thread::sleep_for(10ms);
        }
        // Rasters queued before the stop may still be arriving on the old
        // connection: look for the small one among them all.
        const std::string wanted = checksum_hex(small.bytes);
        const json status = viewer.wait_for([&wanted](const json &s) {
            return std::any_of(s["pictures"].begin(), s["pictures"].end(),
                               [&wanted](const json &p) { return p["checksum"] == wanted; });
        });
        EXPECT_TRUE(std::any_of(status["pictures"].begin(), status["pictures"].end(),
                                [&wanted](const json &p) { return p["checksum"] == wanted; }));
        // Opened first: the session cut off, and the one reconnected. Otherwise
        // the one hello that waited for the viewer.
        EXPECT_EQ(status["sessions"].size(), opened_first ? 2u : 1u) << status["sessions"];
        EXPECT_EQ(DestroyEngine(e), 0);
    }
}

TEST(Viewer, RestartedViewerReceivesLaterPicturesAndHearsOfTheLoss)
{
    auto first = std::make_unique<ViewerProcess>();
    ASSERT_TRUE(first->running());
    const uint16_t port = first->port();
    const int32_t e = open_engine(*first);
    ASSERT_EQ(send(e, make_raster(2, 4, 4, 1)), 0);
    first->stop(SIGKILL);
    // The next write finds the viewer gone; calls from then on are dropped at
    // once.
    auto start = Clock::now();
    while (send(e, make_raster(2, 4, 4, 2)) == 0 && in_time(start, 5s)) {
        std::this_thread::sleep_for(1ms);
    }
    start = Clock::now();
    EXPECT_EQ(send(e, make_raster(2, 4, 4, 2)), DG_CLIENT_DROPPED);
    EXPECT_TRUE(in_time(start, 5ms));

    ViewerProcess second({}, port);
    ASSERT_TRUE(second.running());
    // The engine reconnects in the background, within its back-off.
    start = Clock::now();
    while (send(e, make_raster(2, 4, 4, 3)) != 0 && in_time(start, 5s)) {
        std::this_thread::sleep_for(5ms);
    }
    std::vector<Raster> later;
    for (uint32_t i = 0; i < 3; ++i) {
        later.push_back(make_raster(1, 9, 3, 10 + i));
        EXPECT_EQ(send(e, later.back()), 0);
    }
    const json status = second.wait_for([](const json &s) { return s["pictures"].size() == 4; });
    ASSERT_EQ(status["pictures"].size(), 4u);
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(status["sessions"][0]["client"], "test-client");
    for (size_t i = 0; i < later.size(); ++i) {
        EXPECT_EQ(status["pictures"][i + 1]["checksum"], checksum_hex(later[i].bytes));
    }
    // The hello told the new viewer what was lost: at least the two calls
    // dropped at once, each a message of 60 bytes.
    EXPECT_GE(status["sessions"][0]["dropped_calls"].get<uint64_t>(), 2u);
    EXPECT_EQ(status["sessions"][0]["dropped_bytes"].get<uint64_t>(),
              60u * status["sessions"][0]["dropped_calls"].get<uint64_t>());
    EXPECT_NE(second.get("/main.js").find("x.dropped_calls"), std::string::npos);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// Calls from 8 threads on one engine, of every kind (small and large rasters,
// lines, strings, commands): each thread's calls reach the viewer complete
// and in the order it made them, whatever was batched and what was not.
TEST(Viewer, CallsFromManyThreadsKeepTheirOrder)
{
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    ViewerProcess viewer({"--log", log});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer, "threads");
    constexpr int threads = 8;
    constexpr int32_t calls = 400;
    const Raster small = make_raster(2, 8, 4, 1);
    const Raster large = make_raster(2, 200, 100, 2); // sent outside the batch
    std::vector<std::thread> running;
    std::atomic<int> failures{0};
    for (int32_t t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int32_t i = 0; i < calls; ++i) {
                const std::string text = "title " + std::to_string(t) + " " + std::to_string(i);
                const Raster &r = i % 8 == 3 ? large : small;
                int32_t result = 0;
                switch (i % 4) {
                case 0:
                    result = DrawLine(e, t, i, 1, 1, 0, 255u);
                    break;
                case 1:
                    result = DrawString(e, t, i, text.c_str() + 6, 255u);
                    break;
                case 2:
                    result = ExecuteCommand(e, text.c_str());
                    break;
                default:
                    result = DrawMemImage(e, r.format, t, i, r.width, r.height, 97.0f, 97.0f,
                                          r.bytes.data(), static_cast<int32_t>(r.bytes.size()));
                }
                failures += result != 0;
            }
        });
    }
    for (std::thread &t : running) {
        t.join();
    }
    ASSERT_EQ(failures, 0);
    ASSERT_EQ(DestroyEngine(e), 0);
    viewer.wait_for([](const json &s) { return !s["sessions"][0]["open"]; });

    // Each line names its thread and its number: "1 DrawLine(t,i,...", "1
    // DrawString(t,i,...", "1 ExecuteCommand(\"title t i\")", "1
    // DrawMemImage(2,t,i,...".
    std::istringstream lines(read_file(log));
    std::string line;
    std::vector<int32_t> next(threads, 0);
    size_t seen = 0;
    std::string last;
    while (std::getline(lines, line)) {
        last = line;
        int32_t t = -1;
        int32_t i = -1;
        const char *at = line.c_str() + 2;
        if (std::sscanf(at, "DrawLine(%d,%d,", &t, &i) == 2 ||
            std::sscanf(at, "DrawString(%d,%d,", &t, &i) == 2 ||
            std::sscanf(at, "ExecuteCommand(\"title %d %d\")", &t, &i) == 2 ||
            std::sscanf(at, "DrawMemImage(2,%d,%d,", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            ASSERT_EQ(i, next[static_cast<size_t>(t)]) << line;
            ++next[static_cast<size_t>(t)];
            ++seen;
            if (i % 4 == 3) {
                const Raster &r = i % 8 == 3 ? large : small;
                EXPECT_NE(line.find(checksum_hex(r.bytes)), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(seen, size_t{threads} * calls);
    EXPECT_EQ(last, "1 DestroyEngine()");
    std::system(("rm -rf " + dir).c_str());
}

// A host process's calls all arrive: at its normal exit (no DestroyEngine)
// and at a DestroyEngine followed by an exit that runs no exit handlers.
TEST(Viewer, EverythingArrivesAtExitAndAtDestroyEngine)
{
    const char *host = std::getenv("CLIENT_HOST");
    ASSERT_NE(host, nullptr);
    for (const char *mode : {"exit", "destroy"}) {
        SCOPED_TRACE(mode);
        ViewerProcess viewer;
        ASSERT_TRUE(viewer.running());
        const std::string command =
            std::string(host) + " " + std::to_string(viewer.port()) + " " + mode + " 5000";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const json status = viewer.wait_for(
            [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
        ASSERT_EQ(status["sessions"].size(), 1u);
        EXPECT_EQ(status["sessions"][0]["shapes"],
                  5001); // the lines and the string
    }
}

// A single call shows with no call after it: while the client's writer still
// watches after earlier calls, and once it has gone to sleep (the call must
// then wake it). Nothing here waits on the host's side; the viewer is given
// seconds.
TEST(Viewer, LoneCallsShowWithoutALaterCall)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    int32_t engine = 0;
    ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), "lone", &engine), 0);
    const auto shapes_reach = [&viewer](int64_t n) {
        const auto reached = [n](const json &s) {
            return s["sessions"].size() == 1 && s["sessions"][0]["shapes"] == n;
        };
        return reached(viewer.wait_for(reached));
    };
    ASSERT_EQ(DrawLine(engine, 0, 0, 9, 9, 1, 0xFFu), 0);
    EXPECT_TRUE(shapes_reach(1)) << "a first call";
    ASSERT_EQ(DrawLine(engine, 0, 9, 9, 0, 1, 0xFFu), 0);
    EXPECT_TRUE(shapes_reach(2)) << "a call while the writer watches";
    std::this_thread::sleep_for(1500ms); // past the writer's watch
    ASSERT_EQ(DrawPoint(engine, 5, 5, 0xFFu), 0);
    EXPECT_TRUE(shapes_reach(3)) << "a call that must wake the writer";
    EXPECT_EQ(DestroyEngine(engine), 0);
}

// A host that never pauses (a line every half millisecond, a full batch only
// after about a second) still sees its calls while it draws: a batch is
// written once it is old enough, not only once the calls pause. The host
// spins rather than sleeps, since a sleep may overrun into a pause.
TEST(Viewer, SteadyCallsShowWhileTheyKeepComing)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    int32_t engine = 0;
    ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), "steady", &engine), 0);
    std::atomic<bool> drawing{true};
    std::thread host([&drawing, engine] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; drawing; ++i) {
            (void)DrawLine(engine, i % 50, 0, 9, 9, 1, 0xFFu);
            next += 500us;
            while (std::chrono::steady_clock::now() < next) {
            }
        }
    });
    const json status = viewer.wait_for(
        [](const json &s) {
            return s["sessions"].size() == 1 && s["sessions"][0]["shapes"] > 0;
        },
        300ms);
    const bool seen = status["sessions"].size() == 1 && status["sessions"][0]["shapes"] > 0;
    drawing = false;
    host.join();
    EXPECT_TRUE(seen) << "nothing arrived within 300 ms of steady drawing";
    EXPECT_EQ(DestroyEngine(engine), 0);
}

// A viewer started 100 ms after the host's first call: the host finds it
// within its back-off, and every call from then on arrives.
TEST(Viewer, ViewerStartedLateReceivesWhatFollows)
{
    const char *host = std::getenv("CLIENT_HOST");
    ASSERT_NE(host, nullptr);
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    const uint16_t port = unused_port();
    const std::string command = std::string(host) + " " + std::to_string(port) + " late 1500";
    const auto start = Clock::now();
    std::thread running([&command] { EXPECT_EQ(std::system(command.c_str()), 0); });
    std::this_thread::sleep_for(100ms);
    ViewerProcess viewer({"--log", log}, port);
    const auto ready_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    running.join();
    ASSERT_TRUE(viewer.running());
    viewer.wait_for(
        [](const json &s) { return !s["sessions"].empty() && !s["sessions"][0]["open"]; });

    std::istringstream lines(read_file(log));
    std::string line;
    int32_t first = -1;
    int32_t first_ms = -1;
    int32_t expected = -1;
    size_t received = 0;
    while (std::getline(lines, line)) {
        int32_t i = 0;
        int32_t ms = 0;
        if (std::sscanf(line.c_str(), "1 DrawLine(%d,%d,", &i, &ms) != 2) {
            continue;
        }
        if (first < 0) {
            first = expected = i;
            first_ms = ms;
        }
        ASSERT_EQ(i, expected) << "a call after the first received one was lost";
        ++expected;
        ++received;
    }
    ASSERT_GE(first, 0);
    // Listening from ready_ms on (100 ms and its start-up): found by the next
    // attempt, at most one back-off window later (250 ms, doubling per refusal).
    EXPECT_LE(first_ms, 2 * ready_ms + 300) << "viewer ready at " << ready_ms << " ms";
    EXPECT_GT(received, 500u);
    std::system(("rm -rf " + dir).c_str());
}

TEST(Viewer, PlotBridgeHostIsSeenThroughThisClient)
{
    const char *host = std::getenv("TRACE_HOST");
    const char *client_dir = std::getenv("CLIENT_DIR");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(client_dir, nullptr);
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const std::string command = std::string("LD_LIBRARY_PATH=") + client_dir +
                                " DG_CLIENT_PORT=" + std::to_string(viewer.port()) + " " + host +
                                " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const json status = viewer.wait_for(
        [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(status["sessions"][0]["client"], "Plot_Bridge");
    EXPECT_EQ(status["sessions"][0]["pictures"],
              3); // grey, 1-bit, 1-bit inverted
    // ShowFunc of 121 row sums (frame, baseline, 120 segments), then DrawString.
    EXPECT_EQ(status["sessions"][0]["shapes"], 123);
}

} // namespace
