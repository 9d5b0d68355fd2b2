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
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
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

#include "launch.h"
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

// How a benchmark learns that the viewer holds a picture: its /status lists
// it, or its message log (--log -, on a pipe to us) shows the DrawMemImage.
// The log describes each message with a checksum of its pixels, a cost the
// 16 MiB case must not carry, so each mode has a viewer of its own.
enum class Watch { status, log };

struct ViewerProcess {
    pid_t pid = 0;
    int output = -1; // the viewer's stdout: its announcement, then its log
    uint16_t page_port = 0;
    Watch watch = Watch::status;
    std::string pending; // log text read but not yet consumed
};
ViewerProcess g_viewer;

void stop_viewer()
{
    if (g_viewer.pid > 0) {
        kill(g_viewer.pid, SIGTERM);
        waitpid(g_viewer.pid, nullptr, 0);
        close(g_viewer.output);
        g_viewer = ViewerProcess{};
    }
}

// Blocks until the viewer's log shows the next picture; false after timeout_ms.
bool next_logged_picture(int timeout_ms)
{
    for (;;) {
        const size_t found = g_viewer.pending.find("DrawMemImage(");
        if (found != std::string::npos) {
            const size_t line_end = g_viewer.pending.find('\n', found);
            if (line_end != std::string::npos) {
                g_viewer.pending.erase(0, line_end + 1);
                return true;
            }
        }
        pollfd ready{g_viewer.output, POLLIN, 0};
        char chunk[4096];
        ssize_t got = 0;
        if (poll(&ready, 1, timeout_ms) <= 0 ||
            (got = read(g_viewer.output, chunk, sizeof chunk)) <= 0) {
            return false;
        }
        g_viewer.pending.append(chunk, static_cast<size_t>(got));
    }
}

bool listed_picture_after(int64_t newest, int timeout_ms);

// The viewer to run: PB_BENCH_PBVIEW (e.g. an earlier build's, to compare) or ours.
std::string pbview_path()
{
    const char *chosen = std::getenv("PB_BENCH_PBVIEW");
    return chosen != nullptr ? chosen : PB_PBVIEW;
}

// Runs the viewer in the given mode on port 8000, and waits until PlotBridge's
// engine reaches it: the client reconnects to a new viewer on a later call.
void use_viewer(Watch watch)
{
    if (g_viewer.pid > 0 && g_viewer.watch == watch) {
        return;
    }
    stop_viewer();
    std::vector<std::string> args = {"--port", "8000", "--http-port", "0", "--history-mb", "128"};
    if (watch == Watch::log) {
        args.insert(args.end(), {"--log", "-"});
    }
    const LaunchedViewer viewer = launch_pbview(pbview_path(), args);
    if (viewer.pid < 0 || viewer.engine_port != 8000) {
        std::fprintf(stderr, "throughput_bench: the viewer did not start on port 8000\n");
        std::exit(1);
    }
    g_viewer.pid = viewer.pid;
    g_viewer.output = viewer.output;
    g_viewer.watch = watch;
    g_viewer.page_port = viewer.page_port;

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

// What a /status poll looks for: the pictures the viewer holds, counted (a
// short reply without the pictures' rows), or the newest one listed with its
// row, whose checksum the viewer works out the first time it lists it.
enum class Seen { held, listed };

// GET /status over one keep-alive connection; answers a number that grows by
// one with each picture that arrives.
class StatusPoller {
  public:
    explicit StatusPoller(uint16_t port) : port_(port), fd_(connect_loopback(port)) {}
    ~StatusPoller() { close(fd_); }
    StatusPoller(const StatusPoller &) = delete;
    StatusPoller &operator=(const StatusPoller &) = delete;

    int64_t pictures(Seen seen)
    {
        // Only the newest item, or none: a short reply whatever the viewer keeps.
        static const char newest_one[] = "GET /status?newest=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        static const char newest_none[] =
            "GET /status?newest=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const std::string request = seen == Seen::listed ? newest_one : newest_none;
        send_all(fd_, request.data(), request.size());
        ++polls;
        std::string body;
        if (!read_reply(body)) {
            // The server ended the keep-alive connection: once more on a new one.
            close(fd_);
            fd_ = connect_loopback(port_);
            buffer_.clear();
            ++reconnects;
            send_all(fd_, request.data(), request.size());
            if (!read_reply(body)) {
                die("reading /status");
            }
        }
        if (seen == Seen::held) {
            return sessions_sum(body, "\"pictures\":"); // rasters accepted
        }
        // The newest picture's id: the largest "id" inside the "pictures" array
        // (its objects hold no arrays, so the first ']' closes it).
        int64_t newest = 0;
        const size_t list = body.find("\"pictures\"");
        const size_t end = body.find(']', list);
        for (size_t at = list; list != std::string::npos && end != std::string::npos;) {
            at = body.find("\"id\"", at + 1);
            if (at == std::string::npos || at > end) {
                break;
            }
            const size_t digits = body.find_first_of("0123456789", at + 4);
            newest = std::max<int64_t>(newest, std::strtoll(body.c_str() + digits, nullptr, 10));
        }
        return newest;
    }

    // The sessions' counts of vector calls accepted, summed, and how many
    // sessions there were.
    int64_t shapes(int64_t *sessions = nullptr)
    {
        const std::string body = get("/status?newest=0");
        if (sessions != nullptr) {
            *sessions = sessions_sum(body, "\"open\":", true);
        }
        return sessions_sum(body, "\"shapes\":");
    }

    int64_t polls = 0;
    int64_t reconnects = 0;

  private:
    // With newest=0 only the sessions hold these keys: the sum of their
    // values, or (count) how many there are.
    static int64_t sessions_sum(const std::string &body, const char *key, bool count = false)
    {
        int64_t sum = 0;
        const size_t key_size = std::strlen(key);
        for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
            const char *digits = body.c_str() + at + key_size;
            if (count) {
                ++sum;
            } else if (std::isdigit(static_cast<unsigned char>(*digits)) != 0) {
                sum += std::strtoll(digits, nullptr, 10);
            }
        }
        return sum;
    }

    std::string get(const char *path)
    {
        const std::string request =
            std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string body;
        send_all(fd_, request.data(), request.size());
        if (!read_reply(body)) {
            close(fd_);
            fd_ = connect_loopback(port_);
            buffer_.clear();
            send_all(fd_, request.data(), request.size());
            if (!read_reply(body)) {
                die("reading /status");
            }
        }
        return body;
    }

    // Headers, then a body of Content-Length bytes (the viewer's replies are
    // not chunked). False when the connection was closed before a reply.
    bool read_reply(std::string &body)
    {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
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
            if (!fill()) {
                die("reading a /status reply");
            }
        }
        body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return true;
    }

    bool fill()
    {
        // Acknowledge at once: a reply sent as headers then body would
        // otherwise wait for our delayed acknowledgement.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    uint16_t port_;
    int fd_;
    std::string buffer_;
};

bool listed_picture_after(int64_t newest, int timeout_ms)
{
    StatusPoller status(g_viewer.page_port);
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status.pictures(Seen::listed) <= newest) {
        if (Clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends a grey raster through PlotBridge per iteration and waits until the
// viewer's /status shows it as seen says, polling every poll_gap (0: back to
// back).
void draw_until_seen(benchmark::State &state, Seen seen, const std::vector<uint8_t> &pixels,
                     int32_t width, int32_t height, std::chrono::microseconds poll_gap)
{
    use_viewer(Watch::status);
    StatusPoller status(g_viewer.page_port);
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
    state.counters["polls_per_picture"] = per_picture(status.polls);
    state.counters["reconnects_per_picture"] = per_picture(status.reconnects);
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
    StatusPoller status(g_viewer.page_port);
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
        status = std::make_unique<StatusPoller>(g_viewer.page_port);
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
            const LaunchedViewer viewer = launch_pbview(
                pbview_path(), {"--port", "8000", "--http-port", "0", "--history-mb", "128"});
            g_viewer = ViewerProcess{viewer.pid, viewer.output, viewer.page_port, Watch::status,
                                     ""};
        }
        kill(g_viewer.pid, SIGSTOP);
        state.ResumeTiming();
        for (int i = 0; i < rasters; ++i) {
            (void)DrawGrayImage(big.data(), side, side);
        }
        state.PauseTiming();
        kill(g_viewer.pid, SIGCONT);
        // Drawing goes on until the viewer holds a picture drawn after it resumed.
        StatusPoller status(g_viewer.page_port);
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
    std::printf(
        "\n16 MiB grey raster, PlotBridge rate / plain loopback TCP rate: %.2f (goal >= 0.6)\n",
        rate);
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
