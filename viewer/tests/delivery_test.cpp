// Every call is received or counted: the viewer acknowledges what it took, so
// when a viewer dies the client counts what it handed over that no viewer
// took, reports it in dg_client_dropped_calls() and in the next hello, and the
// next viewer shows it. Also the wire's versions: a client of the first
// version hears nothing after its welcome, and a viewer that takes only that
// version refuses this client cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/dg_client.h"
#include "platform/listen.h"
#include "testing/viewer_process.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// DrawLine calls in a pbview log.
uint64_t lines_logged(const std::string &path)
{
    std::istringstream lines(read_file(path));
    std::string line;
    uint64_t count = 0;
    while (std::getline(lines, line)) {
        count += line.find(" DrawLine(") != std::string::npos ? 1u : 0u;
    }
    return count;
}

json session_of(const json &status, const std::string &client)
{
    for (const json &s : status["sessions"]) {
        if (s["client"] == client) {
            return s;
        }
    }
    return json();
}

// The stopped-then-killed case: 20,000 calls go into the system's buffers of
// a viewer that takes none of them, then it is killed.
TEST(Delivery, CallsIntoAViewerStoppedThenKilledAreAllCounted)
{
    const std::string dir = temp_dir();
    auto first = std::make_unique<ViewerProcess>(std::vector<std::string>{});
    ASSERT_TRUE(first->running());
    const uint16_t port = first->port();
    int32_t e = 0;
    ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", port, "stopped-killed", &e), 0);
    const uint64_t dropped_before = dg_client_dropped_calls();
    uint64_t made = 0;
    const auto draw = [&](int n) {
        int32_t last = 0;
        for (int i = 0; i < n; ++i, ++made) {
            last = DrawLine(e, static_cast<int32_t>(made), 0, 1, 1, 0, 255u);
        }
        return last;
    };
    draw(100);
    const json taken = first->wait_for([](const json &s) {
        return s["sessions"].size() == 1 && s["sessions"][0]["shapes"] == 100;
    });
    ASSERT_EQ(taken["sessions"][0]["shapes"], 100);
    const uint64_t received_first = 100;
    first->signal(SIGSTOP);
    draw(20000);
    first->stop(SIGKILL);

    ViewerProcess second({}, port);
    ASSERT_TRUE(second.running());
    // The engine finds the new viewer by itself; a call now and then
    // meanwhile (dropped and counted while it is down). Then 100 more.
    const auto start = Clock::now();
    while (second.status()["sessions"].empty() && Clock::now() - start < 10s) {
        draw(1);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(second.status()["sessions"].empty()) << "the engine never came back";
    std::this_thread::sleep_for(100ms); // its welcome taken
    draw(100);
    ASSERT_EQ(DestroyEngine(e), 0);
    const json status = second.wait_for([](const json &s) {
        return s["sessions"].size() == 1 && !s["sessions"][0]["open"];
    });
    const json session = session_of(status, "stopped-killed");
    ASSERT_FALSE(session.is_null()) << status;
    const uint64_t received = received_first + session["shapes"].get<uint64_t>();
    const uint64_t counted = dg_client_dropped_calls() - dropped_before;
    const std::string figures = "made " + std::to_string(made) + ", received " +
                                std::to_string(received) + ", counted " + std::to_string(counted);
    std::printf("%s\n", figures.c_str());
    EXPECT_GE(counted, 20000u) << figures;
    EXPECT_EQ(made, received + counted) << figures;
    // The new session heard of the loss in its hello: everything dropped
    // before it (calls dropped while its hello waited go to a later one).
    EXPECT_GE(session["dropped_calls"].get<uint64_t>(), 20000u);
    EXPECT_LE(session["dropped_calls"].get<uint64_t>(), counted);
    std::system(("rm -rf " + dir).c_str());
}

// Eight threads draw on one engine while the viewer is killed every 300 ms
// and started again: no call is neither received (logged by some viewer) nor
// counted. A viewer killed in the middle of its work may have taken calls it
// had not yet acknowledged: those are counted too, at most the calls of about
// a millisecond of its reading.
TEST(Delivery, EightThreadsDrawingWhileTheViewerIsKilledEvery300Ms)
{
    const std::string dir = temp_dir();
    const uint16_t port = unused_port();
    std::vector<std::string> logs;
    const auto start_viewer = [&] {
        logs.push_back(dir + "/calls-" + std::to_string(logs.size()) + ".log");
        return std::make_unique<ViewerProcess>(std::vector<std::string>{"--log", logs.back()},
                                               port);
    };
    auto viewer = start_viewer();
    ASSERT_TRUE(viewer->running());
    int32_t e = 0;
    ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", port, "kill-loop", &e), 0);
    const uint64_t dropped_before = dg_client_dropped_calls();
    std::atomic<bool> drawing{true};
    std::atomic<uint64_t> made{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            uint64_t mine = 0;
            while (drawing) {
                for (int32_t i = 0; i < 20; ++i, ++mine) {
                    (void)DrawLine(e, t, i, 1, 1, 0, 255u);
                }
                std::this_thread::sleep_for(1ms);
            }
            made += mine;
        });
    }
    constexpr int kills = 8;
    for (int k = 0; k < kills; ++k) {
        std::this_thread::sleep_for(300ms);
        viewer->stop(SIGKILL);
        viewer = start_viewer();
        ASSERT_TRUE(viewer->running());
    }
    std::this_thread::sleep_for(300ms);
    drawing = false;
    for (std::thread &t : threads) {
        t.join();
    }
    ASSERT_EQ(DestroyEngine(e), 0);
    viewer->wait_for([](const json &s) {
        for (const json &session : s["sessions"]) {
            if (session["open"]) {
                return false;
            }
        }
        return true;
    });
    viewer->stop(SIGTERM);
    uint64_t received = 0;
    for (const std::string &log : logs) {
        received += lines_logged(log);
    }
    const uint64_t counted = dg_client_dropped_calls() - dropped_before;
    const std::string figures = "made " + std::to_string(made) + ", received " +
                                std::to_string(received) + ", counted " + std::to_string(counted);
    std::printf("%s\n", figures.c_str());
    EXPECT_GE(received + counted, made.load()) << "calls neither received nor counted: " << figures;
    EXPECT_LE(received + counted, made.load() + kills * uint64_t{4096}) << figures;
    std::system(("rm -rf " + dir).c_str());
}

// A client of the first version hears nothing after its welcome, whatever it
// sends; this client, at a viewer that takes only that version (one that
// closes at any other hello), is refused at once.
TEST(Delivery, EachVersionOfTheWireIsAnsweredAsItExpects)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int old_client = raw_session(viewer.port()); // version 2
    ASSERT_GE(old_client, 0);
    const auto line = wire::scalar_message(wire::Kind::DrawLine, 1, 2, 3, 4, 0, 255u);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(platform::send_all(old_client, line.words, sizeof line.words, 5000));
    }
    viewer.wait_for([](const json &s) { return s["sessions"][0]["shapes"] == 100; });
    EXPECT_FALSE(platform::wait_readable(old_client, 200)) << "a version 2 client heard something";
    ::close(old_client);

    platform::Socket old_viewer = platform::no_socket;
    uint16_t port = 0;
    ASSERT_TRUE(platform::listen_loopback(0, 4, old_viewer, port));
    std::thread refusing([old_viewer] {
        std::string peer;
        bool gone = false;
        const platform::Socket c = platform::accept(old_viewer, peer, gone);
        uint8_t hello[64];
        (void)platform::receive_some(c, hello, sizeof hello, 5000);
        platform::close(c); // "rejected_streams": not its version
    });
    int32_t e = 77;
    const auto start = Clock::now();
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", port, "new", &e), DG_CLIENT_REFUSED);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(e, 77);
    refusing.join();
    platform::close(old_viewer);
}

} // namespace
