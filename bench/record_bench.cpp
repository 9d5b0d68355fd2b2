// What --record costs the receiver: 200 rasters of 1024 x 1024 sent to pbview
// over one connection, with and without --record, timed from the first byte
// sent until pbview has handled the goodbye that follows them (it then closes
// the connection). Run both side by side and compare: the goal is at most 1.3
// times the time without --record.
//
// pbview is started for each run on ephemeral ports (outside the timing); the
// recording goes to a new file in $TMPDIR (or /tmp), removed after each run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/launch.h"
#include "wire/protocol.h"

namespace {

constexpr int32_t side = 1024;
constexpr int rasters = 200;

std::vector<uint8_t> frame(wire::Kind kind, std::vector<uint32_t> scalars, const char *text,
                           size_t blob = 0)
{
    std::vector<uint8_t> out;
    if (!wire::encode(kind, scalars.data(), scalars.size(), text, blob, out)) {
        std::fprintf(stderr, "record_bench: cannot encode\n");
        std::exit(1);
    }
    return out;
}

bool send_all(int fd, const uint8_t *at, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void BM_Receive200Rasters(benchmark::State &state)
{
    const bool record = state.range(0) != 0;
    const char *tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/record_bench." +
                             std::to_string(::getpid()) + ".pbrec";
    uint32_t dpi = 0;
    const float f = 97.0f;
    std::memcpy(&dpi, &f, sizeof dpi);
    const std::vector<uint8_t> pixels(size_t{side} * side, 0x5a);
    const auto raster_head =
        frame(wire::Kind::DrawMemImage,
              {2, 0, 0, side, side, dpi, dpi, static_cast<uint32_t>(pixels.size())}, nullptr,
              pixels.size());
    const auto hello = frame(wire::Kind::CreateDotGazerEngine, {wire::protocol_version, 0, 0, 0, 0},
                             "record_bench");
    const auto goodbye = frame(wire::Kind::DestroyEngine, {}, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path.c_str());
        std::vector<std::string> args = {"--port", "0", "--http-port", "0"};
        if (record) {
            args.insert(args.end(), {"--record", path});
        }
        const LaunchedViewer viewer = launch_pbview(PB_PBVIEW, args);
        if (viewer.pid < 0) {
            state.SkipWithError("pbview did not start");
            break;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(viewer.engine_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t welcome[16];
        const bool ready =
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            send_all(fd, hello.data(), hello.size()) &&
            ::recv(fd, welcome, sizeof welcome, MSG_WAITALL) == sizeof welcome;
        state.ResumeTiming();
        bool sent = ready;
        for (int i = 0; sent && i < rasters; ++i) {
            sent = send_all(fd, raster_head.data(), raster_head.size()) &&
                   send_all(fd, pixels.data(), pixels.size());
        }
        sent = sent && send_all(fd, goodbye.data(), goodbye.size());
        uint8_t byte = 0;
        while (sent && ::recv(fd, &byte, 1, 0) > 0) { // closed once the goodbye is handled
        }
        state.PauseTiming();
        ::close(fd);
        ::kill(viewer.pid, SIGTERM);
        ::waitpid(viewer.pid, nullptr, 0);
        ::close(viewer.output);
        std::remove(path.c_str());
        if (!sent) {
            state.SkipWithError("pbview did not take the rasters");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{rasters} * side * side);
}

} // namespace

BENCHMARK(BM_Receive200Rasters)
    ->ArgName("record")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_MAIN();
