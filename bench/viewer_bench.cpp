// What pbview costs the host that draws into it, and how it holds under load,
// each measure beside its baseline in the same run:
//
// - 200 rasters of 1024 x 1024 into pbview --out DIR, against the same into
//   pbview without --out: the host's total time (every file is then awaited
//   and counted, and no picture may be lost);
// - the longest single DrawMemImage of 1 MiB while three clients fetch the SVG
//   of a figure of 4,000,000 points, against the same with no fetch;
// - /picture/N.png of a 4096 x 4096 grey picture: the first request, and a
//   later one;
// - pbview's peak resident memory under 1,000,000 rasters of 1 x 1 with
//   --history-mb 16, beside its peak before them;
// - 400 rasters of 256 x 256 while 256 pages follow /events (reading them, or
//   never reading), against the same with no page open, taking turns: the
//   host's time, and whether /status still answers.
//
// pbview is started here on free ports; the host is the client library.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/dg_client.h"
#include "platform/socket.h"
#include "testing/launch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pbview of this run, stopped when the object goes.
class Viewer {
  public:
    explicit Viewer(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", "0", "--http-port", "0"});
        launched_ = launch_pbview(PB_PBVIEW, args);
        if (launched_.pid <= 0) {
            std::fprintf(stderr, "viewer_bench: pbview did not start\n");
            std::exit(1);
        }
    }
    ~Viewer()
    {
        ::kill(launched_.pid, SIGTERM);
        ::waitpid(launched_.pid, nullptr, 0);
        ::close(launched_.output);
    }
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;

    int32_t open(const char *name) const
    {
        int32_t engine = 0;
        if (CreateDotGazerEngine("127.0.0.1", launched_.engine_port, name, &engine) != 0) {
            std::fprintf(stderr, "viewer_bench: no engine\n");
            std::exit(1);
        }
        return engine;
    }
    // GET path on a connection of its own, read in large pieces and dropped,
    // so that the client costs little beside the viewer; the bytes of the
    // answer, headers included (0 on failure).
    size_t fetch(const std::string &path) const
    {
        platform::Socket socket = platform::no_socket;
        if (platform::open("127.0.0.1", launched_.page_port, 2000, socket) !=
            platform::Connect::ok) {
            return 0;
        }
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(launched_.page_port) +
            "\r\nConnection: close\r\n\r\n";
        (void)platform::send_all(socket, request.data(), request.size(), 5000);
        static thread_local std::vector<char> buffer(size_t{1} << 20);
        size_t total = 0;
        long got;
        while ((got = platform::receive_some(socket, buffer.data(), buffer.size(), 30000)) > 0) {
            total += static_cast<size_t>(got);
        }
        platform::close(socket);
        return total;
    }
    httplib::Client page() const
    {
        httplib::Client client("127.0.0.1", launched_.page_port);
        client.set_read_timeout(60);
        return client;
    }
    // A number from /status?newest=0: a counter, or (after "sessions") a
    // number of the first session.
    uint64_t status_number(const std::string &key, const char *after = "") const
    {
        const auto answer = page().Get("/status?newest=0");
        if (!answer) {
            return 0;
        }
        const size_t from = answer->body.find(after);
        const size_t at = answer->body.find("\"" + key + "\":", from);
        return from == std::string::npos || at == std::string::npos
                   ? 0
                   : std::strtoull(&answer->body[at + key.size() + 3], nullptr, 10);
    }
    // Waits until the viewer has read pictures rasters in all.
    void wait_for_pictures(uint64_t pictures) const
    {
        while (status_number("pictures", "\"sessions\"") < pictures) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The same, for at most timeout; false when /status never said so.
    bool wait_for_pictures(uint64_t pictures, std::chrono::milliseconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (status_number("pictures", "\"sessions\"") < pictures) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // A connection that has asked for path and is left open; no_socket on failure.
    platform::Socket ask(const std::string &path) const
    {
        platform::Socket socket = platform::no_socket;
        if (platform::open("127.0.0.1", launched_.page_port, 2000, socket) != platform::Connect::ok) {
            return platform::no_socket;
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(launched_.page_port) + "\r\n\r\n";
        if (!platform::send_all(socket, request.data(), request.size(), 5000)) {
            platform::close(socket);
            return platform::no_socket;
        }
        return socket;
    }
    // A line of /proc/<pid>/status in bytes, e.g. VmHWM (the peak resident
    // memory).
    size_t memory(const char *field) const
    {
        std::ifstream in("/proc/" + std::to_string(launched_.pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0) {
                return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) << 10;
            }
        }
        return 0;
    }

    // The CPU time pbview has used, all its threads, in ms.
    double cpu_ms() const
    {
        std::ifstream in("/proc/" + std::to_string(launched_.pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state is field 3,
        // utime and stime fields 14 and 15, in clock ticks.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            ticks += i >= 14 ? std::strtod(field.c_str(), nullptr) : 0;
        }
        return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    LaunchedViewer launched_;
};

// A grey picture with gradients and some grain, as decoded images often are.
std::vector<uint8_t> grey_picture(int32_t side)
{
    const auto n = static_cast<size_t>(side);
    std::vector<uint8_t> bytes(n * n);
    uint32_t grain = 12345;
    for (size_t y = 0; y < n; ++y) {
        for (size_t x = 0; x < n; ++x) {
            grain = grain * 1103515245u + 12345u;
            bytes[y * n + x] = static_cast<uint8_t>((x + 2 * y) / 16 + (grain >> 29));
        }
    }
    return bytes;
}

int32_t draw(int32_t engine, int32_t side, const std::vector<uint8_t> &pixels)
{
    return DrawMemImage(engine, PB_FORMAT_GRAY, 0, 0, side, side, 97.0f, 97.0f, pixels.data(),
                        static_cast<int32_t>(pixels.size()));
}

std::string temp_dir()
{
    char name[] = "/tmp/viewer_bench_XXXXXX";
    return ::mkdtemp(name) != nullptr ? name : "";
}

// 200 rasters of 1 MiB, timed on the host; with --out (arg 1) the files are
// then awaited (untimed) and counted.
void BM_200RastersOf1MiB(benchmark::State &state)
{
    const bool out = state.range(0) != 0;
    const std::string dir = temp_dir();
    Viewer viewer(out ? std::vector<std::string>{"--out", dir} : std::vector<std::string>{});
    const int32_t engine = viewer.open("bench");
    const std::vector<uint8_t> pixels = grey_picture(1024);
    uint64_t sent = 0, failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            failed += draw(engine, 1024, pixels) != 0 ? 1u : 0u;
        }
        sent += 200;
        state.PauseTiming();
        viewer.wait_for_pictures(sent);
        while (out && ::access((dir + "/" + std::to_string(sent) + ".png").c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        state.ResumeTiming();
    }
    uint64_t files = 0;
    for (uint64_t id = 1; out && id <= sent; ++id) {
        files += ::access((dir + "/" + std::to_string(id) + ".png").c_str(), F_OK) == 0 ? 1u : 0u;
    }
    state.counters["failed_calls"] = static_cast<double>(failed);
    state.counters["unwritten"] = static_cast<double>(viewer.status_number("unwritten_pictures"));
    state.counters["files"] = static_cast<double>(files);
    state.counters["pictures"] = static_cast<double>(sent);
    DestroyEngine(engine);
    std::system(("rm -rf " + dir).c_str());
}

// The longest of 100 DrawMemImage calls of 1 MiB, while fetchers (arg) ask
// again and again for the SVG of a figure of 4,000,000 points.
void BM_Longest1MiBDrawWhileSvgFetched(benchmark::State &state)
{
    const auto fetchers = static_cast<int>(state.range(0));
    Viewer viewer({});
    const int32_t figure_engine = viewer.open("figure");
    std::vector<int32_t> points(2 * 4000000);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = static_cast<int32_t>((i * 7919) % 4000);
    }
    DrawPoints(figure_engine, points.data(), static_cast<int32_t>(points.size() / 2), 0xFFu);
    viewer.wait_for_pictures(0);
    while (viewer.status_number("shapes", "\"sessions\"") < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int32_t engine = viewer.open("drawer");
    const std::vector<uint8_t> pixels = grey_picture(1024);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fetched{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < fetchers; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                fetched += viewer.fetch("/figure/1.svg") > 1000 ? 1u : 0u;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(fetchers > 0 ? 500 : 0));
    double longest_ms = 0;
    for (auto _ : state) {
        longest_ms = 0;
        for (int i = 0; i < 100; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(draw(engine, 1024, pixels));
            const std::chrono::duration<double, std::milli> took = Clock::now() - start;
            longest_ms = std::max(longest_ms, took.count());
        }
    }
    stop = true;
    for (std::thread &t : threads) {
        t.join();
    }
    state.counters["longest_ms"] = longest_ms;
    state.counters["svg_fetches"] = static_cast<double>(fetched);
    DestroyEngine(engine);
    DestroyEngine(figure_engine);
}

// /picture/N.png of a new 4096 x 4096 grey picture each time (arg 0), or of
// the same one again (arg 1), as the page asks for it.
void BM_PicturePng4096(benchmark::State &state)
{
    const bool again = state.range(0) != 0;
    Viewer viewer({});
    const int32_t engine = viewer.open("bench");
    const std::vector<uint8_t> pixels = grey_picture(4096);
    uint64_t id = 0;
    size_t png_bytes = 0;
    for (auto _ : state) {
        if (!again || id == 0) {
            state.PauseTiming();
            draw(engine, 4096, pixels);
            viewer.wait_for_pictures(++id);
            if (again) {
                viewer.fetch("/picture/" + std::to_string(id) + ".png"); // the first, untimed
            }
            state.ResumeTiming();
        }
        png_bytes = viewer.fetch("/picture/" + std::to_string(id) + ".png");
    }
    state.counters["answer_bytes"] = static_cast<double>(png_bytes);
    DestroyEngine(engine);
}

// pbview's peak resident memory under 1,000,000 rasters of 1 x 1 with
// --history-mb 16, and before them (its base).
void BM_PeakMemoryUnderAMillionTinyRasters(benchmark::State &state)
{
    Viewer viewer({"--history-mb", "16"});
    const int32_t engine = viewer.open("bench");
    const std::vector<uint8_t> one(4, 0x80);
    draw(engine, 1, one);
    viewer.wait_for_pictures(1);
    const size_t base = viewer.memory("VmHWM:");
    uint64_t sent = 1;
    for (auto _ : state) {
        for (int i = 0; i < 1000000; ++i) {
            DrawMemImage(engine, PB_FORMAT_GRAY, 0, 0, 1, 1, 97.0f, 97.0f, one.data(), 4);
        }
        sent += 1000000;
        viewer.wait_for_pictures(sent);
    }
    const double mb = 1 << 20;
    state.counters["base_MB"] = static_cast<double>(base) / mb;
    state.counters["peak_MB"] = static_cast<double>(viewer.memory("VmHWM:")) / mb;
    state.counters["over_base_per_limit"] =
        static_cast<double>(viewer.memory("VmHWM:") - base) / (16 * mb);
    DestroyEngine(engine);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// 400 rasters of 256 x 256, timed on the host, into one viewer, with no page
// open, while 256 pages follow /events (one thread reads every stream as it
// comes), and while 256 pages never read theirs (their socket buffers fill).
// The three take turns within each iteration, in a rotating order, so that
// a machine's changing load falls on all of them; the counters are the
// medians and their ratios to no page, with pbview's CPU time (all its
// threads, in clock ticks) from the first raster until /status says, within
// 10 s, that every raster arrived.
void BM_400RastersWhilePagesFollowEvents(benchmark::State &state)
{
    constexpr size_t pages = 256;
    Viewer viewer({});
    const int32_t engine = viewer.open("bench");
    const std::vector<uint8_t> pixels = grey_picture(256);
    enum Arm { none, reading, idle };
    std::vector<double> ms[3], cpu[3]; // the host's time; pbview's CPU until all arrived
    uint64_t sent = 0, failed = 0, answered = 0, rounds = 0, refused = 0;
    std::atomic<uint64_t> read_bytes{0};
    for (auto _ : state) {
        for (uint64_t turn = 0; turn < 3; ++turn) {
            const Arm arm = static_cast<Arm>((turn + rounds) % 3);
            std::vector<pollfd> streams;
            for (size_t i = 0; arm != none && i < pages; ++i) {
                const platform::Socket socket = viewer.ask("/events");
                if (socket != platform::no_socket) {
                    streams.push_back({static_cast<int>(socket), POLLIN, 0});
                } else {
                    ++refused;
                }
            }
            std::atomic<bool> stop{false};
            std::thread reader([&] {
                std::vector<char> buffer(size_t{64} << 10);
                while (arm == reading && !stop) {
                    if (::poll(streams.data(), streams.size(), 20) <= 0) {
                        continue;
                    }
                    for (pollfd &p : streams) {
                        if ((p.revents & POLLIN) != 0) {
                            const ssize_t got = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                            read_bytes += got > 0 ? static_cast<uint64_t>(got) : 0u;
                        }
                    }
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double cpu_before = viewer.cpu_ms();
            const auto start = Clock::now();
            for (int i = 0; i < 400; ++i) {
                failed += draw(engine, 256, pixels) != 0 ? 1u : 0u;
            }
            ms[arm].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            sent += 400;
            answered += viewer.wait_for_pictures(sent, std::chrono::seconds(10)) ? 1u : 0u;
            cpu[arm].push_back(viewer.cpu_ms() - cpu_before);
            stop = true;
            reader.join();
            for (const pollfd &p : streams) {
                platform::close(p.fd);
            }
            // The viewer notices closed pages within a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(arm != none ? 1200 : 0));
        }
        ++rounds;
    }
    state.counters["none_ms"] = median(ms[none]);
    state.counters["reading_ms"] = median(ms[reading]);
    state.counters["idle_ms"] = median(ms[idle]);
    state.counters["reading_ratio"] = median(ms[reading]) / median(ms[none]);
    state.counters["idle_ratio"] = median(ms[idle]) / median(ms[none]);
    state.counters["viewer_cpu_none_ms"] = median(cpu[none]);
    state.counters["viewer_cpu_reading_ms"] = median(cpu[reading]);
    state.counters["viewer_cpu_idle_ms"] = median(cpu[idle]);
    state.counters["status_answered"] = static_cast<double>(answered) / static_cast<double>(3 * rounds);
    state.counters["event_bytes_read"] = static_cast<double>(read_bytes);
    state.counters["refused_streams"] = static_cast<double>(refused);
    state.counters["failed_calls"] = static_cast<double>(failed);
    DestroyEngine(engine);
}

} // namespace

BENCHMARK(BM_200RastersOf1MiB)
    ->ArgName("out")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Longest1MiBDrawWhileSvgFetched)
    ->ArgName("fetchers")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PicturePng4096)
    ->ArgName("again")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeakMemoryUnderAMillionTinyRasters)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_400RastersWhilePagesFollowEvents)
    ->Iterations(11)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
