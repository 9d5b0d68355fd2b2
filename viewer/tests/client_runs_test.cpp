// What the client writes for lines in a row: runs (wire/line_runs.h), seen on
// the socket through a transport that keeps every byte, and every line taken
// by a live pbview. In a child process: the transport is the client's for the
// whole process.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "client/dg_client.h"
#include "client/transport.h"
#include "testing/viewer_process.h"
#include "tests/client_child.h"
#include "wire/line_runs.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::mutex g_tapped_lock;
std::vector<uint8_t> g_tapped; // everything the client sent, in order

bool tapping_send(client::Connection c, const platform::Chunk *chunks, size_t count,
                  int timeout_ms, platform::Progress *progress)
{
    {
        const std::lock_guard<std::mutex> hold(g_tapped_lock);
        for (size_t i = 0; i < count; ++i) {
            const auto *bytes = static_cast<const uint8_t *>(chunks[i].data);
            g_tapped.insert(g_tapped.end(), bytes, bytes + chunks[i].size);
        }
    }
    return client::tcp_transport.send(c, chunks, count, timeout_ms, progress);
}

const client::Transport tapping = {
    client::tcp_transport.connect,  tapping_send,
    client::tcp_transport.receive,  client::tcp_transport.receive_some,
    client::tcp_transport.has_news, client::tcp_transport.close,
    false, // every byte through send()
};

constexpr int32_t curve_lines = 3000;
constexpr int32_t separate_lines = 2000;

// In the child: draws, then reads the tapped stream. 0 when the lines went
// as runs of both kinds and stand for every line drawn.
int draw_and_read(uint16_t port)
{
    client::g_transport = &tapping;
    int32_t engine = 0;
    if (CreateDotGazerEngine("127.0.0.1", port, "runs", &engine) != 0) {
        return 10;
    }
    for (int32_t x = 0; x < curve_lines; ++x) {
        (void)DrawLine(engine, x, x % 7, x + 1, (x + 1) % 7, 0, 255u);
    }
    for (int32_t i = 0; i < separate_lines; ++i) {
        (void)DrawLine(engine, i, 0, i, 100, 1, 0xFF00u);
    }
    if (DestroyEngine(engine) != 0) {
        return 11;
    }
    const std::lock_guard<std::mutex> hold(g_tapped_lock);
    uint64_t lines = 0;
    bool line_run = false;
    bool path_run = false;
    for (size_t at = 0; at < g_tapped.size();) {
        uint32_t body = 0;
        wire::Message m;
        if (!wire::read_length(g_tapped.data() + at, body) ||
            wire::decode(g_tapped.data() + at + wire::length_size, body, m) != nullptr) {
            return 12;
        }
        if (m.kind == wire::Kind::DrawLine || wire::is_run(m.kind)) {
            lines += wire::calls_in(m);
        }
        line_run = line_run || m.kind == wire::Kind::line_run;
        path_run = path_run || m.kind == wire::Kind::path_run;
        at += wire::length_size + body;
    }
    if (!line_run || !path_run) {
        return 13;
    }
    return lines == curve_lines + separate_lines ? 0 : 14;
}

TEST(ClientRuns, LinesInARowGoAsRunsAndEveryLineArrives)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    EXPECT_EQ(run_in_child([&] { return draw_and_read(viewer.port()); }, 20s), 0);
    const json status = viewer.wait_for(
        [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
    EXPECT_EQ(status["sessions"][0]["shapes"], curve_lines + separate_lines);
    EXPECT_EQ(status["rejected_messages"], 0);
}

} // namespace
