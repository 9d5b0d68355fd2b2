// The whole path, host to viewer: how fast a large raster reaches the viewer
// and how soon a small one is there, each beside a plain loopback baseline run
// in the same process, so the ratios printed at the end compare like with like.
//
// The viewer (pbview) is started here, on port 8000 as PlotBridge requires;
// as root the run gets a network namespace of its own, so a viewer already
// running on the machine is not disturbed. A picture counts as arrived when
// the viewer's /status lists it, polled over one keep-alive connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plot_bridge.h"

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

void send_all(int fd, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            die("send");
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
}

void receive_all(int fd, void *data, size_t size)
{
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, bytes, size, 0);
        if (got <= 0) {
            die("recv");
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
}

int connect_loopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        die("connecting to 127.0.0.1:" + std::to_string(port));
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Two connected loopback sockets, the plain baseline's ends.
struct SocketPair {
    int near = -1, far = -1;
    SocketPair()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            die("listening on loopback");
        }
        near = connect_loopback(ntohs(address.sin_port));
        far = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        close(listener);
    }
    ~SocketPair()
    {
        close(near);
        close(far);
    }
};

// The viewer, ended by the kernel when this process ends, so PlotBridge's
// DestroyEngine at unload still finds it.
uint16_t start_viewer()
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        die("pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(pipe_ends[1], STDOUT_FILENO);
        execl(PB_PBVIEW, PB_PBVIEW, "--port", "8000", "--http-port", "0", "--history-mb", "128",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    // "pbview: engine 127.0.0.1:<port> page http://127.0.0.1:<http-port>/"
    std::string line;
    char c = 0;
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    unsigned engine = 0, page = 0;
    if (std::sscanf(line.c_str(), "pbview: engine 127.0.0.1:%u page http://127.0.0.1:%u/",
                    &engine, &page) != 2 ||
        engine != 8000) {
        std::fprintf(stderr, "throughput_bench: the viewer did not start on port 8000 (%s)\n",
                     line.c_str());
        std::exit(1);
    }
    return static_cast<uint16_t>(page);
}

// GET /status over one keep-alive connection; answers the newest picture's id.
class StatusPoller {
  public:
    explicit StatusPoller(uint16_t port) : fd_(connect_loopback(port)) {}
    ~StatusPoller() { close(fd_); }
    StatusPoller(const StatusPoller &) = delete;
    StatusPoller &operator=(const StatusPoller &) = delete;

    int64_t newest_picture()
    {
        static const char request[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send_all(fd_, request, sizeof request - 1);
        ++polls;
        const std::string body = read_reply();
        // Pictures are listed in arrival order: the last "id" after "pictures".
        int64_t newest = 0;
        for (size_t at = body.find("\"pictures\""); at != std::string::npos;) {
            at = body.find("\"id\"", at + 1);
            if (at == std::string::npos) {
                break;
            }
            const size_t digits = body.find_first_of("0123456789", at + 4);
            newest = std::strtoll(body.c_str() + digits, nullptr, 10);
        }
        return newest;
    }

    int64_t polls = 0;

  private:
    std::string read_reply()
    {
        // Headers, then a body of Content-Length bytes (the viewer's replies
        // are not chunked; a chunked one would be reported as an error).
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            fill();
        }
        std::string head = buffer_.substr(0, end);
        for (char &ch : head) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        const size_t length_at = head.find("content-length:");
        if (length_at == std::string::npos) {
            std::fprintf(stderr, "throughput_bench: /status reply without Content-Length\n");
            std::exit(1);
        }
        const size_t length = std::strtoul(head.c_str() + length_at + 15, nullptr, 10);
        while (buffer_.size() < end + 4 + length) {
            fill();
        }
        std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return body;
    }

    void fill()
    {
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            die("reading /status");
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }

    int fd_;
    std::string buffer_;
};

uint16_t g_page_port = 0;

// Sends a grey raster through PlotBridge and waits until the viewer lists it.
void draw_until_held(benchmark::State &state, const std::vector<uint8_t> &pixels, int32_t width,
                     int32_t height)
{
    StatusPoller status(g_page_port);
    int64_t newest = status.newest_picture();
    for (auto _ : state) {
        if (DrawGrayImage(pixels.data(), width, height) != 0) {
            state.SkipWithError("DrawGrayImage failed");
            break;
        }
        const int64_t before = newest;
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while ((newest = status.newest_picture()) == before && Clock::now() < give_up) {
        }
        if (newest == before) {
            state.SkipWithError("the picture never reached the viewer");
            break;
        }
    }
    state.counters["polls_per_picture"] =
        static_cast<double>(status.polls) / static_cast<double>(state.iterations() + 1);
}

void BM_PlotBridge16MiB(benchmark::State &state)
{
    const std::vector<uint8_t> pixels(big_bytes, 0x5A);
    draw_until_held(state, pixels, big_side, big_side);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(big_bytes));
}

void BM_PlainTcp16MiB(benchmark::State &state)
{
    SocketPair pair;
    std::vector<char> sent(big_bytes, 0x5A);
    std::thread receiver([&pair] {
        std::vector<char> received(big_bytes);
        char done = 1;
        // One 16 MiB transfer per iteration, each answered by one byte; a
        // zero-byte read ends the loop.
        for (;;) {
            if (recv(pair.far, received.data(), 1, MSG_PEEK) <= 0) {
                return;
            }
            receive_all(pair.far, received.data(), received.size());
            send_all(pair.far, &done, 1);
        }
    });
    for (auto _ : state) {
        char done = 0;
        send_all(pair.near, sent.data(), sent.size());
        receive_all(pair.near, &done, 1);
    }
    shutdown(pair.near, SHUT_WR);
    receiver.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(big_bytes));
}

void BM_PlotBridgeSmallRaster(benchmark::State &state)
{
    const int32_t stride = (small_width + 3) / 4 * 4;
    const std::vector<uint8_t> pixels(static_cast<size_t>(stride * small_height), 0x80);
    draw_until_held(state, pixels, small_width, small_height);
}

void BM_PlainTcpRoundTrip(benchmark::State &state)
{
    SocketPair pair;
    std::thread echo([&pair] {
        char byte = 0;
        while (recv(pair.far, &byte, 1, 0) == 1) {
            send_all(pair.far, &byte, 1);
        }
    });
    for (auto _ : state) {
        char byte = 1;
        send_all(pair.near, &byte, 1);
        receive_all(pair.near, &byte, 1);
    }
    shutdown(pair.near, SHUT_WR);
    echo.join();
}

// One /status request and its reply: the granularity of "arrived".
void BM_StatusPoll(benchmark::State &state)
{
    StatusPoller status(g_page_port);
    for (auto _ : state) {
        benchmark::DoNotOptimize(status.newest_picture());
    }
}

BENCHMARK(BM_PlotBridge16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTcp16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlotBridgeSmallRaster)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainTcpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
        const std::string path = std::string(PB_CLIENT_DIR) + (old ? std::string(":") + old : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        setenv("PB_BENCH_CLIENT_ON_PATH", "1", 1);
        execv("/proc/self/exe", argv);
        die("running again with the client library on the path");
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", enter_private_loopback() ? "a private loopback (own namespace)"
                                                          : "the machine's loopback");
    g_page_port = start_viewer();
    const int32_t started = init_plot_bridge();
    if (started != 0) {
        std::fprintf(stderr, "throughput_bench: init_plot_bridge returned %d\n", started);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&reporter](const char *a, const char *b) {
        const auto x = reporter.seconds.find(a), y = reporter.seconds.find(b);
        return x == reporter.seconds.end() || y == reporter.seconds.end() ? 0.0
                                                                          : x->second / y->second;
    };
    // A rate ratio is the inverse of the time ratio.
    const double rate = ratio("BM_PlainTcp16MiB", "BM_PlotBridge16MiB");
    const double latency = ratio("BM_PlotBridgeSmallRaster", "BM_PlainTcpRoundTrip");
    std::printf("\n16 MiB grey raster, PlotBridge rate / plain loopback TCP rate: %.2f (goal >= 0.6)\n",
                rate);
    std::printf("100 x 20 raster until the viewer holds it / loopback round trip: %.1f\n", latency);
    return 0;
}
