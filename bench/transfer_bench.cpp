// The whole path, host to viewer: how fast a large raster reaches the viewer
// and how soon a small one is there, each beside a plain loopback baseline run
// in the same process, so the ratios printed at the end compare like with like.
//
// The viewer (pbview, or pbview.exe under Wine with PB_BENCH_PBVIEW naming
// viewer/testing/pbview-wine) is started here (support/live_viewer.h). A
// picture has arrived when the viewer holds it: its /status counts it among
// its session's pictures (polled over one keep-alive connection), or lists it
// with its checksum, which the viewer works out when first asked; or, where a
// poll would cost more than the arrival itself, when the viewer's message log
// shows it was read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "plot_bridge.h"
#include "support/live_viewer.h"
#include "support/ratio_table.h"
#include "testing/viewer_process.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int32_t big_side = 4096; // 4096 x 4096 grey: 16 MiB
constexpr int32_t small_width = 100;
constexpr int32_t small_height = 20;
constexpr size_t big_bytes = size_t{big_side} * size_t{big_side};
static_assert(big_bytes == 16u << 20, "the large raster is 16 MiB");

void send_all(platform::Socket socket, const void *data, size_t size)
{
    if (!platform::send_all(socket, data, size, 10000)) {
        die("send");
    }
}

void receive_all(platform::Socket socket, void *data, size_t size)
{
    if (!platform::receive_all(socket, data, size, 10000)) {
        die("recv");
    }
}

// Sends a grey raster through PlotBridge per iteration and waits until the
// viewer's /status shows it as seen says, polling every poll_gap (0: back to
// back).
void draw_until_seen(benchmark::State &state, Seen seen, const std::vector<uint8_t> &pixels,
                     int32_t width, int32_t height, std::chrono::microseconds poll_gap)
{
    use_viewer(Watch::status);
    StatusPoller status;
    int64_t newest = status.pictures(seen);
    for (auto _ : state) {
        if (DrawGrayImage(pixels.data(), width, height) != 0) {
            state.SkipWithError("DrawGrayImage failed");
            break;
        }
        const int64_t before = newest;
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while ((newest = status.pictures(seen)) == before && Clock::now() < give_up) {
            if (poll_gap.count() > 0) {
                std::this_thread::sleep_for(poll_gap);
            }
        }
        if (newest == before) {
            state.SkipWithError("the picture never reached the viewer");
            break;
        }
    }
    const auto per_picture = [&state](int64_t n) {
        return static_cast<double>(n) / static_cast<double>(state.iterations() + 1);
    };
    state.counters["polls_per_picture"] = per_picture(status.polls());
}

// Polls 200 us apart: fine against a transfer of several milliseconds, and
// it leaves the two cores to the transfer.
void draw_16mib_until(benchmark::State &state, Seen seen)
{
    draw_until_seen(state, seen, grey_raster(big_side, big_side), big_side, big_side,
                    std::chrono::microseconds(200));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(big_bytes));
}

// Until the viewer holds the raster: the goal's measure.
void BM_PlotBridge16MiB(benchmark::State &state)
{
    draw_16mib_until(state, Seen::held);
}

// Until /status lists it, its checksum worked out by that first listing: the
// cost of FNV-1a over 16 MiB, a serial chain of one multiply per byte.
void BM_PlotBridge16MiBListed(benchmark::State &state)
{
    draw_16mib_until(state, Seen::listed);
}

// A page: A4 at 1200 dpi, grey (133 MiB), until the viewer holds it, beside
// one memcpy of as many bytes into memory already touched.
constexpr int32_t page_width = 9920;
constexpr int32_t page_height = 14032;
constexpr size_t page_bytes = size_t{page_width} * size_t{page_height};

void BM_PlotBridgePage(benchmark::State &state)
{
    draw_until_seen(state, Seen::held, grey_raster(page_width, page_height), page_width,
                    page_height, std::chrono::microseconds(200));
}

void BM_MemcpyPage(benchmark::State &state)
{
    const std::vector<uint8_t> from = grey_raster(page_width, page_height);
    std::vector<uint8_t> to(page_bytes, 1);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), page_bytes);
        benchmark::ClobberMemory();
    }
}

void BM_PlainTcp16MiB(benchmark::State &state)
{
    LoopbackPair pair;
    std::vector<char> sent(big_bytes, 0x5A);
    std::thread receiver([&pair] {
        std::vector<char> received(big_bytes);
        char done = 1;
        // One 16 MiB transfer per iteration, each answered by one byte; the
        // end of the stream ends the loop.
        for (;;) {
            const long first =
                platform::receive_some(pair.far, received.data(), received.size(), -1);
            if (first <= 0) {
                return;
            }
            const auto got = static_cast<size_t>(first);
            receive_all(pair.far, received.data() + got, received.size() - got);
            send_all(pair.far, &done, 1);
        }
    });
    for (auto _ : state) {
        char done = 0;
        send_all(pair.near, sent.data(), sent.size());
        receive_all(pair.near, &done, 1);
    }
    platform::shutdown(pair.near);
    receiver.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(big_bytes));
}

// pbview.exe under Wine (PB_BENCH_PBVIEW is viewer/testing/pbview-wine): the
// 16 MiB baseline is then two plain Winsock sockets in one process under the
// same Wine, PB_BENCH_WINSOCK_PAIR's winsock_pair.exe, so that Wine's own cost
// of moving bytes cancels out of the ratio.
bool viewer_under_wine()
{
    const std::string path = pbview_path();
    const std::string wrapper = "pbview-wine";
    return path.size() >= wrapper.size() &&
           path.compare(path.size() - wrapper.size(), wrapper.size(), wrapper) == 0;
}

// Runs winsock_pair.exe under Wine once (it repeats the transfer itself: Wine
// takes a second to start a program) and times an iteration by its mean.
void BM_WinsockPair16MiB(benchmark::State &state)
{
    const char *program = std::getenv("PB_BENCH_WINSOCK_PAIR");
    const char *wine = std::getenv("PB_WINE64");
    const std::string loader = wine != nullptr ? wine : "wine64";
    for (auto _ : state) {
        int out[2];
        if (program == nullptr || ::pipe(out) != 0) {
            state.SkipWithError("PB_BENCH_WINSOCK_PAIR names no winsock_pair.exe");
            break;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp(loader.c_str(), loader.c_str(), program, "30", static_cast<char *>(nullptr));
            // Where Debian puts it when it is not on the path, as pbview-wine does.
            ::execl("/usr/lib/wine/wine64", "wine64", program, "30", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string said;
        char chunk[256];
        ssize_t got = 0;
        while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) {
            said.append(chunk, static_cast<size_t>(got));
        }
        ::close(out[0]);
        int status = 0;
        (void)::waitpid(child, &status, 0);
        double best = 0;
        double median = 0;
        double mean = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(said.c_str(), "winsock_pair best %lf median %lf mean %lf", &best, &median,
                        &mean) != 3) {
            state.SkipWithError(("winsock_pair.exe failed: " + said).c_str());
            break;
        }
        state.SetIterationTime(mean);
        state.counters["best_ms"] = best * 1e3;
        state.counters["median_ms"] = median * 1e3;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(big_bytes));
}

// The small raster until /status lists it: bounded below by one status poll.
void BM_SmallRasterUntilListed(benchmark::State &state)
{
    draw_until_seen(state, Seen::listed, grey_raster(small_width, small_height), small_width,
                    small_height, std::chrono::microseconds(0));
}

// One /status request and its reply: the granularity of "listed".
void BM_StatusPoll(benchmark::State &state)
{
    use_viewer(Watch::status);
    StatusPoller status;
    for (auto _ : state) {
        benchmark::DoNotOptimize(status.pictures(Seen::listed));
    }
}

// The small raster until the viewer has read and decoded its message, told
// by its log line on a pipe: microseconds of granularity.
void BM_SmallRasterUntilRead(benchmark::State &state)
{
    use_viewer(Watch::log);
    const std::vector<uint8_t> pixels = grey_raster(small_width, small_height);
    for (auto _ : state) {
        if (DrawGrayImage(pixels.data(), small_width, small_height) != 0) {
            state.SkipWithError("DrawGrayImage failed");
            break;
        }
        if (!next_logged_picture(10000)) {
            state.SkipWithError("the picture never reached the viewer");
            break;
        }
    }
}

void BM_PlainTcpRoundTrip(benchmark::State &state)
{
    LoopbackPair pair;
    std::thread echo([&pair] {
        char byte = 0;
        while (platform::receive_some(pair.far, &byte, 1, -1) == 1) {
            send_all(pair.far, &byte, 1);
        }
    });
    for (auto _ : state) {
        char byte = 1;
        send_all(pair.near, &byte, 1);
        receive_all(pair.near, &byte, 1);
    }
    platform::shutdown(pair.near);
    echo.join();
}

// Status-watched runs first, then the log-watched one: one viewer switch.
BENCHMARK(BM_PlotBridge16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTcp16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlotBridgePage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlotBridge16MiBListed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallRasterUntilListed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallRasterUntilRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainTcpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    bench::begin_live_run(argv);
    bench::start_plot_bridge();

    benchmark::Initialize(&argc, argv);
    const bool wine = viewer_under_wine();
    if (wine) {
        benchmark::RegisterBenchmark("BM_WinsockPair16MiB", BM_WinsockPair16MiB)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::vector<Goal> goals = {
        {"16 MiB grey raster, PlotBridge rate / plain loopback TCP rate", "BM_PlainTcp16MiB",
         "BM_PlotBridge16MiB", ">= 2.0"},
        {"133 MiB page until held / one memcpy of it", "BM_PlotBridgePage", "BM_MemcpyPage",
         "<= 1.2"},
        {"the same until /status lists it with its checksum", "BM_PlainTcp16MiB",
         "BM_PlotBridge16MiBListed", ""},
        {"100 x 20 raster until the viewer holds it / loopback round trip",
         "BM_SmallRasterUntilRead", "BM_PlainTcpRoundTrip", ""},
    };
    if (wine) {
        goals.insert(goals.begin() + 1,
                     {"16 MiB grey raster, pbview.exe under Wine rate / two plain Winsock "
                      "sockets under the same Wine",
                      "BM_WinsockPair16MiB", "BM_PlotBridge16MiB", ">= 0.6"});
    }
    print_goals(reporter, goals);
    return 0;
}
