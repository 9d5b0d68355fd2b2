// The whole path, host to viewer: how fast a large raster reaches the viewer
// and how soon a small one is there, each beside a plain loopback baseline run
// in the same process, so the ratios printed at the end compare like with like.
// Then what the host pays per call: ShowFunc and DrawLine into the viewer (each
// run waits, untimed, until the viewer counted every call) and with no viewer,
// each beside a client whose entries do nothing; and 100 rasters into a viewer
// stopped with SIGSTOP after the engine opened or before the first call.
//
// The viewer (pbview) is started here, on port 8000 as PlotBridge requires;
// as root the run gets a network namespace of its own, so a viewer already
// running on the machine is not disturbed. A picture has arrived when the
// viewer holds it: its /status counts it among its session's pictures (polled
// over one keep-alive connection), or lists it with its checksum, which the
// viewer works out when first asked; or, where a poll would cost more than
// the arrival itself, when the viewer's message log shows it was read (see
// Watch).
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "plot_bridge.h"
#include "testing/viewer_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t big_side = 4096; // 4096 x 4096 grey: 16 MiB
constexpr int32_t small_width = 100;
constexpr int32_t small_height = 20;
constexpr size_t big_bytes = size_t{big_side} * size_t{big_side};
static_assert(big_bytes == 16u << 20, "the large raster is 16 MiB");

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "throughput_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A network namespace of our own with its loopback up, when we may (root).
bool enter_private_loopback()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        die("reading the loopback's flags");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        die("bringing the loopback up");
    }
    close(fd);
    return true;
}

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

// How a benchmark learns that the viewer holds a picture: its /status lists
// it, or its message log (--log -, on a pipe to us) shows the DrawMemImage.
// The log describes each message with a checksum of its pixels, a cost the
// 16 MiB case must not carry, so each mode has a viewer of its own.
enum class Watch { status, log };

std::unique_ptr<ViewerProcess> g_viewer;
Watch g_watch = Watch::status;

void stop_viewer()
{
    if (g_viewer != nullptr) {
        g_viewer->stop(SIGTERM);
        g_viewer.reset();
    }
}

// Blocks until the viewer's log shows the next picture; false after timeout_ms.
bool next_logged_picture(int timeout_ms)
{
    return g_viewer->wait_log_line("DrawMemImage(", std::chrono::milliseconds(timeout_ms));
}

// The viewer to run: PB_BENCH_PBVIEW (e.g. an earlier build's, to compare) or
// ours.
std::string pbview_path()
{
    const char *chosen = std::getenv("PB_BENCH_PBVIEW");
    return chosen != nullptr ? chosen : PB_PBVIEW;
}

// Starts the viewer on port 8000, as PlotBridge requires.
void start_viewer(Watch watch)
{
    stop_viewer();
    ViewerLaunch launch{pbview_path(), {"--history-mb", "128"}, 8000, {}, watch == Watch::log};
    if (watch == Watch::log) {
        launch.extra.insert(launch.extra.end(), {"--log", "-"});
    }
    g_viewer = std::make_unique<ViewerProcess>(std::move(launch));
    g_watch = watch;
    if (!g_viewer->running() || g_viewer->port() != 8000) {
        std::fprintf(stderr, "throughput_bench: the viewer did not start on port 8000\n");
        std::exit(1);
    }
}

// What a /status poll looks for: the pictures the viewer holds, counted (a
// short reply without the pictures' rows), or the newest one listed with its
// row, whose checksum the viewer works out the first time it lists it.
enum class Seen { held, listed };

// The viewer's /status over one keep-alive connection.
class StatusPoller {
  public:
    StatusPoller() : page_(g_viewer->http_port()) {}

    // A number that grows by one with each picture that arrives.
    int64_t pictures(Seen seen)
    {
        // Only the newest item, or none: a short reply whatever the viewer keeps.
        const nlohmann::json status =
            get(seen == Seen::listed ? "/status?newest=1" : "/status?newest=0");
        int64_t found = 0;
        if (seen == Seen::held) {
            for (const auto &session : status["sessions"]) {
                found += session["pictures"].get<int64_t>(); // rasters accepted
            }
            return found;
        }
        for (const auto &picture : status["pictures"]) {
            found = std::max(found, picture["id"].get<int64_t>());
        }
        return found;
    }

    // The sessions' counts of vector calls accepted, summed, and how many
    // sessions there were.
    int64_t shapes(int64_t *sessions = nullptr)
    {
        const nlohmann::json status = get("/status?newest=0");
        int64_t sum = 0;
        for (const auto &session : status["sessions"]) {
            sum += session["shapes"].get<int64_t>();
        }
        if (sessions != nullptr) {
            *sessions = static_cast<int64_t>(status["sessions"].size());
        }
        return sum;
    }

    int64_t polls() const { return page_.requests; }

  private:
    nlohmann::json get(const char *path)
    {
        nlohmann::json status = page_.get_json(path);
        if (!status.is_object()) {
            die(std::string("reading ") + path);
        }
        return status;
    }

    PageClient page_;
};

bool listed_picture_after(int64_t newest, int timeout_ms)
{
    StatusPoller status;
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status.pictures(Seen::listed) <= newest) {
        if (Clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the viewer in the given mode, and waits until PlotBridge's engine
// reaches it: the client reconnects to a new viewer on a later call.
void use_viewer(Watch watch)
{
    if (g_viewer != nullptr && g_watch == watch) {
        return;
    }
    start_viewer(watch);
    const uint8_t pixels[4] = {};
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (DrawGrayImage(pixels, 4, 1) == 0 &&
            (watch == Watch::log ? next_logged_picture(200) : listed_picture_after(0, 200))) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "throughput_bench: PlotBridge never reached the viewer\n");
    std::exit(1);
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

std::vector<uint8_t> grey_raster(int32_t width, int32_t height)
{
    const int32_t stride = (width + 3) / 4 * 4;
    return std::vector<uint8_t>(static_cast<size_t>(stride) * static_cast<size_t>(height), 0x5A);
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
            const long first = platform::receive_some(pair.far, received.data(), received.size(), -1);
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

// ---- What the host pays per call: the client against one that does nothing.

constexpr int32_t curve_samples = 32767; // ShowFunc's largest count
constexpr int lines_per_run = 10000;

std::vector<int32_t> curve()
{
    std::vector<int32_t> values(curve_samples);
    for (int32_t i = 0; i < curve_samples; ++i) {
        values[static_cast<size_t>(i)] = i * 7919 % 1000 - 100;
    }
    return values;
}

int32_t PB_CALL ignore_line(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t)
{
    return 0;
}
int32_t PB_CALL ignore_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                            uint32_t)
{
    return 0;
}
int32_t PB_CALL ignore_image(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float,
                             const void *pixels, int32_t)
{
    benchmark::DoNotOptimize(pixels);
    return 0;
}

// The real client's entries, as PlotBridge bound them.
struct Entries {
    PFN_DrawLine line;
    PFN_DrawRect rect;
    PFN_DrawMemImage image;
};
Entries g_real;

// A client whose entries do nothing, on an engine that is open.
class NullClient {
  public:
    NullClient() : handle_(g_hPlotBridge)
    {
        DrawLine = ignore_line;
        DrawRect = ignore_rect;
        DrawMemImage = ignore_image;
        g_hPlotBridge = 1;
    }
    ~NullClient()
    {
        DrawLine = g_real.line;
        DrawRect = g_real.rect;
        DrawMemImage = g_real.image;
        g_hPlotBridge = handle_;
    }
    NullClient(const NullClient &) = delete;
    NullClient &operator=(const NullClient &) = delete;

  private:
    int32_t handle_;
};

// Ends PlotBridge's engine, so that the next call starts one (the host cannot
// do this; the benchmark needs a fresh start).
void forget_engine()
{
    (void)DestroyEngine(g_hPlotBridge);
    g_hPlotBridge = 0;
}

// Waits (untimed) until the viewer counted shapes, so that speed never comes
// from calls the viewer did not get; each run then starts a new figure.
void settle(benchmark::State &state, StatusPoller &status, int64_t shapes)
{
    state.PauseTiming();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (status.shapes() < shapes && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status.shapes() < shapes) {
        state.SkipWithError("the viewer did not receive every call");
    }
    const uint8_t pixels[4] = {};
    (void)DrawGrayImage(pixels, 4, 1);
    state.ResumeTiming();
}

// Runs draw (which makes calls shapes vector calls) per iteration, into the
// live viewer or into a do-nothing client.
template <typename Draw>
void draw_shapes(benchmark::State &state, bool live, int64_t calls, Draw draw)
{
    std::unique_ptr<NullClient> null_client;
    std::unique_ptr<StatusPoller> status;
    int64_t shapes = 0;
    if (live) {
        use_viewer(Watch::status);
        status = std::make_unique<StatusPoller>();
        shapes = status->shapes();
    } else {
        null_client = std::make_unique<NullClient>();
    }
    for (auto _ : state) {
        draw();
        if (live) {
            shapes += calls;
            settle(state, *status, shapes);
        }
    }
}

void show_func(benchmark::State &state, bool live)
{
    const std::vector<int32_t> values = curve();
    // The frame, the baseline, the segments.
    draw_shapes(state, live, curve_samples + 1, [&values] {
        benchmark::DoNotOptimize(ShowFunc(values.data(), curve_samples, 10, 10, 200));
    });
}

void BM_ShowFuncNullClient(benchmark::State &state)
{
    show_func(state, false);
}

void BM_ShowFuncLive(benchmark::State &state)
{
    show_func(state, true);
}

void draw_lines(benchmark::State &state, bool live)
{
    draw_shapes(state, live, lines_per_run, [] {
        for (int i = 0; i < lines_per_run; ++i) {
            // Read afresh each time, as a host calling through the variable does.
            const volatile PFN_DrawLine &entry = DrawLine;
            (void)entry(g_hPlotBridge, i % 640, 10, (i + 7) % 640, 200, 0, 0xFFu);
        }
    });
}

void BM_DrawLinesNullClient(benchmark::State &state)
{
    draw_lines(state, false);
}

void BM_DrawLinesLive(benchmark::State &state)
{
    draw_lines(state, true);
}

void BM_GrayImageNullClient(benchmark::State &state)
{
    const NullClient null_client;
    const std::vector<uint8_t> pixels = grey_raster(small_width, small_height);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawGrayImage(pixels.data(), small_width, small_height));
    }
}

// Nothing listens on port 8000: every call starts the engine anew and fails.
void no_viewer()
{
    stop_viewer();
    forget_engine();
}

void BM_GrayImageNoViewer(benchmark::State &state)
{
    no_viewer();
    const std::vector<uint8_t> pixels = grey_raster(small_width, small_height);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawGrayImage(pixels.data(), small_width, small_height));
    }
}

void BM_ShowFuncNoViewer(benchmark::State &state)
{
    no_viewer();
    const std::vector<int32_t> values = curve();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ShowFunc(values.data(), curve_samples, 10, 10, 200));
    }
}

// 100 rasters of 512 x 512 into a viewer stopped with SIGSTOP (as in a
// debugger), after the engine opened or before the first call. The viewer
// then resumes: the engine must come back to it in one session, not a pile.
void stopped_viewer(benchmark::State &state, bool opened_first)
{
    constexpr int rasters = 100;
    constexpr int32_t side = 512;
    const std::vector<uint8_t> big = grey_raster(side, side);
    for (auto _ : state) {
        state.PauseTiming();
        stop_viewer();
        forget_engine();
        if (opened_first) {
            use_viewer(Watch::status); // draws until the engine reaches it
        } else {
            start_viewer(Watch::status);
        }
        g_viewer->signal(SIGSTOP);
        state.ResumeTiming();
        for (int i = 0; i < rasters; ++i) {
            (void)DrawGrayImage(big.data(), side, side);
        }
        state.PauseTiming();
        g_viewer->signal(SIGCONT);
        // Drawing goes on until the viewer holds a picture drawn after it resumed.
        StatusPoller status;
        const auto give_up = Clock::now() + std::chrono::seconds(15);
        int64_t sessions = 0;
        const int64_t before = status.pictures(Seen::held);
        while (status.pictures(Seen::held) == before && Clock::now() < give_up) {
            const uint8_t pixels[4] = {};
            (void)DrawGrayImage(pixels, 4, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)status.shapes(&sessions);
        state.counters["sessions_after_resume"] = static_cast<double>(sessions);
        if (status.pictures(Seen::held) == before) {
            state.SkipWithError("the engine never came back to the resumed viewer");
        }
        state.ResumeTiming();
    }
}

void BM_StoppedViewerAfterOpen(benchmark::State &state)
{
    stopped_viewer(state, true);
}

void BM_StoppedViewerBeforeOpen(benchmark::State &state)
{
    stopped_viewer(state, false);
}

// Status-watched runs first, then the log-watched one: one viewer switch.
BENCHMARK(BM_PlotBridge16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTcp16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlotBridge16MiBListed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallRasterUntilListed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallRasterUntilRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainTcpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The host's cost per call; the stopped viewers last (they restart it).
BENCHMARK(BM_ShowFuncNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShowFuncLive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawLinesNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawLinesLive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GrayImageNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GrayImageNoViewer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShowFuncNoViewer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoppedViewerAfterOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StoppedViewerBeforeOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Prints as usual and keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char **argv)
{
    // PlotBridge binds the client library by bare name when it loads, so the
    // viewer's client must be on the search path from the start: run again
    // with it there.
    if (std::getenv("PB_BENCH_CLIENT_ON_PATH") == nullptr) {
        const char *old = std::getenv("LD_LIBRARY_PATH");
        const char *client_dir = std::getenv("PB_BENCH_CLIENT_DIR");
        const std::string path = std::string(client_dir != nullptr ? client_dir : PB_CLIENT_DIR) +
                                 (old ? std::string(":") + old : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        setenv("PB_BENCH_CLIENT_ON_PATH", "1", 1);
        execv("/proc/self/exe", argv);
        die("running again with the client library on the path");
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", enter_private_loopback() ? "a private loopback (own namespace)"
                                                          : "the machine's loopback");
    g_real = {DrawLine, DrawRect, DrawMemImage};
    use_viewer(Watch::status);
    const int32_t started = init_plot_bridge();
    if (started != 0) {
        std::fprintf(stderr, "throughput_bench: init_plot_bridge returned %d\n", started);
        return 1;
    }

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

    // a's time over b's; with b empty, a's time in seconds.
    const auto ratio = [&reporter](const char *a, const char *b) {
        const auto x = reporter.seconds.find(a), y = reporter.seconds.find(b);
        if (x == reporter.seconds.end()) {
            return 0.0;
        }
        if (*b == '\0') {
            return x->second;
        }
        return y == reporter.seconds.end() ? 0.0 : x->second / y->second;
    };
    // A rate ratio is the inverse of the time ratio.
    const double rate = ratio("BM_PlainTcp16MiB", "BM_PlotBridge16MiB");
    const double listed_rate = ratio("BM_PlainTcp16MiB", "BM_PlotBridge16MiBListed");
    const double latency = ratio("BM_SmallRasterUntilRead", "BM_PlainTcpRoundTrip");
    std::printf("\n16 MiB grey raster, PlotBridge rate / plain loopback TCP "
                "rate: %.2f (goal >= 0.6)\n",
                rate);
    if (wine) {
        std::printf("16 MiB grey raster, pbview.exe under Wine rate / two plain Winsock sockets "
                    "under the same Wine: %.2f (goal >= 0.6)\n",
                    ratio("BM_WinsockPair16MiB", "BM_PlotBridge16MiB"));
    }
    std::printf("the same until /status lists it with its checksum: %.2f\n", listed_rate);
    std::printf("100 x 20 raster until the viewer holds it / loopback round trip: %.1f\n", latency);
    // What the host pays: a time over its do-nothing counterpart, or (no
    // counterpart) a time in seconds.
    const struct {
        const char *what;
        const char *measured;
        const char *against;
        const char *goal;
    } costs[] = {
        {"ShowFunc 32767 into pbview / into a do-nothing client", "BM_ShowFuncLive",
         "BM_ShowFuncNullClient", "<= 10"},
        {"10000 DrawLine into pbview / into a do-nothing client", "BM_DrawLinesLive",
         "BM_DrawLinesNullClient", "<= 10"},
        {"DrawGrayImage 100x20, no viewer / do-nothing client", "BM_GrayImageNoViewer",
         "BM_GrayImageNullClient", "<= 3"},
        {"ShowFunc 32767, no viewer / do-nothing client", "BM_ShowFuncNoViewer",
         "BM_ShowFuncNullClient", "<= 10"},
        {"100 rasters 512x512, viewer stopped after the engine opened (s)",
         "BM_StoppedViewerAfterOpen", "", "<= 2.5"},
        {"the same, viewer stopped before the first call (s)", "BM_StoppedViewerBeforeOpen", "",
         "<= 2.5"},
    };
    for (const auto &c : costs) {
        std::printf("%s: %.2f (goal %s)\n", c.what, ratio(c.measured, c.against), c.goal);
    }
    return 0;
}
