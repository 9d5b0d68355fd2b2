// pbview against clients that hold on, trickle, flood or lie, and against a
// page of another site: each gets a bounded answer, counted in /status, and
// nothing it does holds anyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "client/dg_client.h"
#include "platform/socket.h"
#include "testing/viewer_process.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool running_under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool running_under_sanitizer = true;
#else
constexpr bool running_under_sanitizer = false;
#endif
#else
constexpr bool running_under_sanitizer = false;
#endif

int32_t open_engine(const ViewerProcess &viewer, const std::string &name = "hostile")
{
    int32_t engine = 0;
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), name.c_str(), &engine), 0);
    return engine;
}

// Grey rows of one value each, padded: what DrawMemImage takes.
std::vector<uint8_t> grey_raster(int32_t width, int32_t height)
{
    const auto stride = static_cast<size_t>(pb_row_bytes(width, PB_FORMAT_BITS(PB_FORMAT_GRAY)));
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(height));
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i / stride * 3 + i % 7);
    }
    return bytes;
}

int32_t send_grey(int32_t engine, int32_t width, int32_t height, const std::vector<uint8_t> &b)
{
    return DrawMemImage(engine, PB_FORMAT_GRAY, 0, 0, width, height, 97.0f, 97.0f, b.data(),
                        static_cast<int32_t>(b.size()));
}

uint64_t counter(const json &status, const char *name)
{
    return status["counters"].contains(name) ? status["counters"][name].get<uint64_t>() : 0;
}

// The resident memory of a process, in bytes.
// Private memory resident: a client's shared-memory ring, mapped by both
// sides, is not the viewer's to count.
size_t rss_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::strtoull(line.c_str() + 8, nullptr, 10) << 10;
        }
    }
    return 0;
}

// Sends request on a connection of its own and returns the whole answer.
std::string http_exchange(uint16_t port, const std::string &request)
{
    const int fd = connect_to(port);
    if (fd < 0) {
        return {};
    }
    (void)platform::send_all(fd, request.data(), request.size(), 5000);
    std::string answer;
    char buffer[4096];
    long got;
    while ((got = platform::receive_some(fd, buffer, sizeof buffer, 5000)) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    platform::close(fd);
    return answer;
}

// --out encodes and writes on a thread of its own: a file that cannot be
// written (a pipe nobody reads, where opening it blocks) holds no raster back.
TEST(Hostile, OutFilesNeverHoldTheReceiver)
{
    const std::string out = temp_dir();
    ViewerProcess viewer({"--out", out});
    ASSERT_TRUE(viewer.running());
    const std::string dir = run_folder(out);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::mkfifo((dir + "/1.png.part").c_str(), 0600), 0);
    const int32_t e = open_engine(viewer);
    const std::vector<uint8_t> raster = grey_raster(1024, 1024);
    constexpr int rasters = 24; // more than the socket buffers hold
    for (int i = 0; i < rasters; ++i) {
        ASSERT_EQ(send_grey(e, 1024, 1024, raster), 0) << "raster " << i;
    }
    json status = viewer.wait_for([](const json &s) {
        return !s["sessions"].empty() && s["sessions"][0]["pictures"] == rasters;
    });
    EXPECT_EQ(status["sessions"][0]["pictures"], rasters);
    // Let the writer through the pipe; every later picture then gets its file.
    const int pipe = ::open((dir + "/1.png.part").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    std::this_thread::sleep_for(200ms);
    ::fcntl(pipe, F_SETFL, 0);
    char sink[65536];
    while (::read(pipe, sink, sizeof sink) > 0) {
    }
    ::close(pipe);
    for (int id = 2; id <= rasters; ++id) {
        EXPECT_EQ(wait_for_file(dir + "/" + std::to_string(id) + ".png").substr(0, 4), "\x89PNG")
            << "picture " << id;
    }
    status = viewer.status();
    EXPECT_EQ(counter(status, "unwritten_pictures"), 0u);
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
    std::system(("rm -rf " + out).c_str());
}

// /picture/N.png is encoded once and kept within the history; a 1-bit picture
// is a 1-bit PNG, not widened to 8 bits.
TEST(Hostile, PicturePngIsEncodedOnceAndOneBitStaysOneBit)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    std::vector<uint8_t> bits(static_cast<size_t>(pb_row_bytes(100, 1)) * 50, 0xA5);
    ASSERT_EQ(DrawMemImage(e, PB_FORMAT_BILEVEL, 0, 0, 100, 50, 97.0f, 97.0f, bits.data(),
                           static_cast<int32_t>(bits.size())),
              0);
    json status = viewer.wait_for([](const json &s) { return s["pictures"].size() == 1; });
    ASSERT_EQ(status["pictures"].size(), 1u);
    const std::string path = "/picture/" + std::to_string(status["pictures"][0]["id"].get<int>());
    const size_t before = status["history_bytes"];
    const std::string first = viewer.get(path + ".png");
    ASSERT_GT(first.size(), 25u);
    EXPECT_EQ(first[24], 1) << "bit depth";
    EXPECT_EQ(first[25], 0) << "colour type grey";
    const size_t cached = viewer.status()["history_bytes"];
    EXPECT_GE(cached, before + first.size()) << "the PNG is kept, and counted";
    EXPECT_EQ(viewer.get(path + ".png"), first);
    EXPECT_EQ(viewer.status()["history_bytes"], cached) << "and made once";
    EXPECT_EQ(DestroyEngine(e), 0);
}

// A figure's SVG is built once per state outside the history's lock, and a
// figure of more points than an SVG should carry is cut, with a note.
TEST(Hostile, HugeFigureSvgIsCutWithANoteAndKept)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    std::vector<int32_t> points(2 * 1100000);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = static_cast<int32_t>(i % 2000);
    }
    ASSERT_EQ(DrawPoints(e, points.data(), static_cast<int32_t>(points.size() / 2), 0xFFu), 0);
    ASSERT_EQ(DrawLine(e, 0, 0, 10, 10, 1, 0xFF00u), 0);
    json status = viewer.wait_for(
        [](const json &s) { return s["figures"].size() == 1 && s["figures"][0]["shapes"] == 2; });
    ASSERT_EQ(status["figures"].size(), 1u);
    const std::string path = "/figure/" + std::to_string(status["figures"][0]["id"].get<int>());
    const size_t before = status["history_bytes"];
    const std::string svg = viewer.get(path + ".svg");
    EXPECT_NE(svg.find("simplified: 250000 points of the first 1 of 2 shapes"), std::string::npos);
    EXPECT_LT(svg.size(), size_t{10} << 20);
    EXPECT_GE(viewer.status()["history_bytes"].get<size_t>(), before + svg.size());
    EXPECT_EQ(viewer.get(path + ".svg"), svg);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// Connections that never say hello are closed after 2 s and, meanwhile, keep
// no client out: they are not counted among the 64 served.
TEST(Hostile, SilentConnectionsNeitherStayNorLockClientsOut)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    std::vector<int> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(connect_to(viewer.port()));
        ASSERT_GE(silent.back(), 0);
    }
    std::this_thread::sleep_for(100ms);
    const int32_t e = open_engine(viewer, "after-the-silent");
    EXPECT_NE(e, 0);
    EXPECT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 0xFFu), 0);
    const auto start = Clock::now();
    EXPECT_TRUE(closed_by_peer(silent.back(), 4s));
    EXPECT_LT(Clock::now() - start, 3s);
    for (const int fd : silent) {
        EXPECT_TRUE(closed_by_peer(fd, 4s));
        ::close(fd);
    }
    const json status =
        viewer.wait_for([](const json &s) { return counter(s, "hello_timeouts") == 70; });
    EXPECT_EQ(counter(status, "hello_timeouts"), 70u);
    EXPECT_EQ(counter(status, "refused_connections"), 0u);
    EXPECT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// The page answers only to its own name on loopback: a site whose name a DNS
// server points at 127.0.0.1 reads nothing. No answer may be sniffed.
TEST(Hostile, PageAnswersOnlyToItsOwnHostAndIsNeverSniffed)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const std::string port = std::to_string(viewer.http_port());
    const struct {
        std::string request;
        const char *status;
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", "200"},
        {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n", "200"},
        {"GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", "200"},
        {"GET /picture/7.png HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", "404"},
        {"GET /status HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n", "403"},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n", "403"},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n", "403"},
        {"GET /status HTTP/1.0\r\n", "403"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer =
            http_exchange(viewer.http_port(), c.request + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
        if (std::string(c.status) == "403") {
            EXPECT_EQ(answer.find("\"sessions\""), std::string::npos);
        }
    }
    EXPECT_EQ(counter(viewer.status(), "refused_http_hosts"), 4u);
}

// 64 clients trickling their headers a byte at a time neither take the page
// down nor stay: each request must arrive whole within its deadline.
TEST(Hostile, SlowPageClientsNeitherHoldThePageNorStay)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(connect_to(viewer.http_port()));
        ASSERT_GE(slow.back(), 0);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /status HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        for (size_t i = 0; i < head.size() && !done; ++i) {
            for (const int fd : slow) {
                ::send(fd, &head[i], 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    EXPECT_FALSE(viewer.get("/status").empty());
    EXPECT_LT(Clock::now() - start, 2s);
    for (const int fd : slow) {
        EXPECT_TRUE(closed_by_peer(fd, 8s));
    }
    done = true;
    trickle.join();
    for (const int fd : slow) {
        ::close(fd);
    }
    const json status =
        viewer.wait_for([](const json &s) { return counter(s, "http_timeouts") == 64; });
    EXPECT_EQ(counter(status, "http_timeouts"), 64u);
}

// Reads from fd until its bytes so far contain needle, for at most timeout.
bool read_until(int fd, std::string &bytes, const std::string &needle,
                std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (bytes.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const long got = left.count() > 0 ? platform::receive_some(fd, buffer, sizeof buffer,
                                                                   static_cast<int>(left.count()))
                                          : 0;
        if (got <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Open pages' event streams are held by one thread, not one page connection
// each: 300 of them, read or not, leave /status answered at once, each hears
// of a new picture, and past 512 one more is refused (503) and counted.
TEST(Hostile, EventStreamsHoldNeitherThePageNorEachOther)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(viewer.http_port()) + "\r\n\r\n";
    const auto open_stream = [&] {
        const int fd = connect_to(viewer.http_port());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(platform::send_all(fd, request.data(), request.size(), 5000));
        return fd;
    };
    std::vector<int> streams;
    std::vector<std::string> heard(300);
    for (size_t i = 0; i < heard.size(); ++i) {
        streams.push_back(open_stream());
        ASSERT_TRUE(read_until(streams.back(), heard[i], "\"version\":", 5s)) << "stream " << i;
    }
    const auto start = Clock::now();
    EXPECT_TRUE(viewer.status().contains("version"));
    EXPECT_LT(Clock::now() - start, 2s);

    const int32_t e = open_engine(viewer);
    const std::vector<uint8_t> raster = grey_raster(64, 64);
    ASSERT_EQ(send_grey(e, 64, 64, raster), 0);
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(read_until(streams[i], heard[i], "\"picture\":[1,1,64,64,2,0,0]", 5s))
            << "stream " << i << ": " << heard[i];
    }
    // Up to 512 open; one more is refused at once.
    while (streams.size() < 512) {
        std::string first;
        streams.push_back(open_stream());
        ASSERT_TRUE(read_until(streams.back(), first, "\"version\":", 5s)) << streams.size();
    }
    std::string refused;
    const int extra = open_stream();
    EXPECT_TRUE(read_until(extra, refused, "\r\n", 5s));
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    ::close(extra);
    EXPECT_EQ(counter(viewer.status(), "refused_event_streams"), 1u);
    // Pages that go free their streams within a few seconds.
    for (const int fd : streams) {
        ::close(fd);
    }
    bool reopened = false;
    for (const auto until = Clock::now() + 10s; !reopened && Clock::now() < until;) {
        std::string again;
        const int fd = open_stream();
        reopened = read_until(fd, again, "\"version\":", 2s);
        ::close(fd);
    }
    EXPECT_TRUE(reopened);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// --history-mb holds what the items really take, not their pixels alone:
// a million-raster flood of 1x1 pictures stays within its limit.
TEST(Hostile, HistoryCountsWhatEachItemReallyHolds)
{
    ViewerProcess viewer({"--history-mb", "4"});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    const std::vector<uint8_t> one = grey_raster(1, 1);
    ASSERT_EQ(send_grey(e, 1, 1, one), 0);
    const auto newest_none = [&viewer] {
        return json::parse(viewer.get("/status?newest=0"), nullptr, false);
    };
    newest_none();
    const size_t base = rss_of(viewer.pid());
    constexpr int rasters = 200000;
    for (int i = 1; i < rasters; ++i) {
        ASSERT_EQ(send_grey(e, 1, 1, one), 0);
    }
    json status;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        status = newest_none();
        if (status.is_object() && status["sessions"][0]["pictures"] == rasters) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(status["sessions"][0]["pictures"], rasters);
    EXPECT_GT(status["dropped_pictures"].get<int>(), 0);
    // A kept picture costs a few hundred bytes whatever its pixels.
    EXPECT_LE(status["items"].get<size_t>(), (size_t{4} << 20) / 200);
    // Sanitizers keep freed memory aside and shadow all of it: there the
    // resident size says nothing of the history.
    if (!running_under_sanitizer) {
        const size_t grown = rss_of(viewer.pid()) - base;
        EXPECT_LE(grown, size_t{4} << 20 << 1) << "at most 1.5 times the limit, and some slack";
    }
    EXPECT_EQ(DestroyEngine(e), 0);
}

// Texts are whatever bytes a client sends: the SVG, the JSON and the log get
// them safe (U+FFFD for what is not UTF-8 or not allowed in XML; escapes in
// the log), and names are cut like titles.
TEST(Hostile, ClientTextsReachSvgJsonAndLogSafely)
{
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    ViewerProcess viewer({"--log", log});
    ASSERT_TRUE(viewer.running());
    const std::string long_name(1 << 20, 'n');
    const int32_t named = open_engine(viewer, long_name);
    const int32_t e = open_engine(viewer, "texts");
    EXPECT_EQ(DrawString(e, 1, 2, "ok\xff\xfe\xef\xbf\xbe\x01 end", 0xFFu), 0);
    EXPECT_EQ(DrawString(e, 1, 20, "forged\n1 DrawLine(0,0,0,0,0,0)\x1b[2J", 0xFFu), 0);
    EXPECT_EQ(ExecuteCommand(e, "title t\x1b[31m\xef\xbf\xbf"), 0);
    const json status = viewer.wait_for(
        [](const json &s) { return s["sessions"].size() == 2 && s["sessions"][1]["title"] != ""; });
    ASSERT_EQ(status["sessions"].size(), 2u);
    EXPECT_LE(status["sessions"][0]["client"].get<std::string>().size(), 200u);
    EXPECT_EQ(status["sessions"][1]["title"], "t\xef\xbf\xbd[31m\xef\xbf\xbd");
    ASSERT_EQ(status["figures"].size(), 1u);
    const std::string svg =
        viewer.get("/figure/" + std::to_string(status["figures"][0]["id"].get<int>()) + ".svg");
    EXPECT_NE(svg.find("ok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end"), std::string::npos)
        << svg;
    for (const char forbidden : {'\xff', '\xfe', '\x01', '\x1b'}) {
        EXPECT_EQ(svg.find(forbidden), std::string::npos) << int{forbidden};
    }
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(DestroyEngine(named), 0);
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find("\"forged\\x0a1 DrawLine(0,0,0,0,0,0)\\x1b[2J\""), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'),
              7); // 2 hellos, 3 calls, 2 goodbyes
    std::system(("rm -rf " + dir).c_str());
}

// A raw connection's message head for a raster of size bytes (the bytes follow).
std::vector<uint8_t> raster_head(int32_t width, int32_t height, uint32_t size)
{
    uint32_t dpi = 0;
    const float resolution = 97.0f;
    std::memcpy(&dpi, &resolution, sizeof dpi);
    const uint32_t scalars[] = {PB_FORMAT_GRAY,
                                0,
                                0,
                                static_cast<uint32_t>(width),
                                static_cast<uint32_t>(height),
                                dpi,
                                dpi,
                                size};
    std::vector<uint8_t> head;
    wire::encode(wire::Kind::DrawMemImage, scalars, 8, nullptr, size, head);
    return head;
}

// Messages partly received hold memory within one budget (the history's size
// and 64 MiB), and a client that stops inside a message is cut off.
TEST(Hostile, PartlyReceivedFramesStayWithinABudgetAndADeadline)
{
    ViewerProcess viewer({"--history-mb", "16"}); // a budget of 80 MiB
    ASSERT_TRUE(viewer.running());
    constexpr int32_t side = 6400; // 40 000 000 bytes a message, 30 MiB of each sent
    const std::vector<uint8_t> head = raster_head(side, side, side * side);
    const std::vector<uint8_t> part(size_t{30} << 20, 7);
    std::vector<int> senders;
    for (int i = 0; i < 3; ++i) {
        const int fd = raw_session(viewer.port());
        ASSERT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        senders.push_back(fd);
    }
    json status =
        viewer.wait_for([](const json &s) { return counter(s, "receive_memory_full") > 0; });
    EXPECT_GE(counter(status, "receive_memory_full"), 1u);
    // The others stop mid-message: cut off within the progress deadline.
    EXPECT_TRUE(closed_by_peer(senders[0], 8s));
    status = viewer.wait_for([](const json &s) { return counter(s, "stalled_streams") > 0; });
    EXPECT_GE(counter(status, "stalled_streams"), 1u);
    for (const int fd : senders) {
        ::close(fd);
    }
    // A raster as large as the history still arrives whole.
    const int32_t e = open_engine(viewer);
    const std::vector<uint8_t> large = grey_raster(4096, 4096);
    EXPECT_EQ(send_grey(e, 4096, 4096, large), 0);
    status = viewer.wait_for([](const json &s) { return s["pictures"].size() == 1; });
    EXPECT_EQ(status["pictures"].size(), 1u);
    EXPECT_EQ(DestroyEngine(e), 0);
}

// A raster wider than PNG holds is refused when it arrives, and counted,
// rather than listed with no way to show or write it.
TEST(Hostile, RastersPngCannotHoldAreRefusedAtReceive)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    constexpr int32_t too_wide = 1000001;
    std::vector<uint8_t> row(static_cast<size_t>(pb_row_bytes(too_wide, 1)), 0xFF);
    EXPECT_EQ(DrawMemImage(e, PB_FORMAT_BILEVEL, 0, 0, too_wide, 1, 97.0f, 97.0f, row.data(),
                           static_cast<int32_t>(row.size())),
              0);
    EXPECT_EQ(DrawMemImage(e, PB_FORMAT_BILEVEL, 0, 0, too_wide - 1, 1, 97.0f, 97.0f, row.data(),
                           static_cast<int32_t>(row.size())),
              0);
    const json status = viewer.wait_for([](const json &s) { return s["pictures"].size() == 1; });
    ASSERT_EQ(status["pictures"].size(), 1u);
    EXPECT_EQ(status["pictures"][0]["width"], too_wide - 1);
    EXPECT_EQ(counter(status, "unencodable_rasters"), 1u);
    EXPECT_EQ(
        viewer.get("/picture/" + std::to_string(status["pictures"][0]["id"].get<int>()) + ".png")
            .substr(0, 4),
        "\x89PNG");
    EXPECT_EQ(DestroyEngine(e), 0);
}

// The virtual memory of a process, in bytes.
size_t vm_size_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
        }
    }
    return 0;
}

// Without memory for a message, that message alone is dropped and counted: no
// exception ends a thread, or the viewer. pbview's address space is limited to
// what it takes idle, plus room for a connection and one large message, but not
// for the copy of the message's array that a figure keeps.
TEST(Hostile, AllocationFailureDropsOnlyThatMessage)
{
    if (running_under_sanitizer) {
        GTEST_SKIP() << "sanitizers reserve more address space than any limit leaves";
    }
    const char *program = std::getenv("PBVIEW");
    ASSERT_NE(program, nullptr);
    size_t idle = 0;
    {
        const ViewerProcess probe;
        ASSERT_TRUE(probe.running());
        idle = vm_size_of(probe.pid());
    }
    ASSERT_GT(idle, 0u);
    // One malloc arena: a thread's own would take 64 MiB of address space.
    const std::string script = "ulimit -v " + std::to_string((idle >> 10) + (90u << 10)) +
                               " && MALLOC_ARENA_MAX=1 exec \"$0\" \"$@\"";
    ViewerProcess viewer({}, 0, {"/bin/sh", "-c", script, program});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    // 60 MB of segments: the message fits, the copy the figure keeps does not.
    std::vector<int32_t> segments(15000000, 7);
    EXPECT_EQ(DrawLines2(e, segments.data(), static_cast<int32_t>(segments.size() / 4), 1, 0xFFu),
              0);
    EXPECT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 0xFFu), 0);
    const json status = viewer.wait_for(
        [](const json &s) { return !s["sessions"].empty() && s["sessions"][0]["shapes"] == 2; });
    EXPECT_EQ(counter(status, "out_of_memory"), 1u);
    EXPECT_EQ(counter(status, "receive_memory_full"), 0u);
    ASSERT_EQ(status["figures"].size(), 1u);
    EXPECT_EQ(status["figures"][0]["shapes"], 1) << "the large call alone is dropped";
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
}

} // namespace
