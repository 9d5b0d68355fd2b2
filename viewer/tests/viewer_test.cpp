// The client library against a real pbview process on ephemeral ports: what
// arrives, byte for byte; what a host sees when the viewer is absent, killed,
// stalled or restarted; many clients at once; malformed streams.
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
#include "net/listen.h"
#include "protocol/protocol.h"
#include "testing/viewer_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int32_t open_engine(const ViewerProcess &viewer, const char *name = "test-client")
{
    int32_t engine = 0;
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), name, &engine), 0);
    EXPECT_NE(engine, 0);
    return engine;
}

// A raster as DrawMemImage takes it: rows bottom-up, each padded to 4 bytes.
struct Raster {
    int32_t format;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> bytes;

    size_t stride() const { return static_cast<size_t>(wire::row_bytes(format, width)); }
    // The pixel a person sees at (x, y), y counted from the top, as grey.
    uint8_t seen(size_t x, size_t y) const
    {
        const uint8_t *row = bytes.data() + (static_cast<size_t>(height) - 1 - y) * stride();
        return format == 2                                                    ? row[x]
               : (static_cast<unsigned>(row[x / 8]) >> (7 - x % 8) & 1u) != 0 ? 255
                                                                              : 0;
    }
};

Raster make_raster(int32_t format, int32_t width, int32_t height, uint32_t seed)
{
    Raster r{format, width, height, {}};
    r.bytes.resize(r.stride() * static_cast<size_t>(height));
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        r.bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7919 + (i >> 5)) & 0xFFu);
    }
    return r;
}

int32_t send(int32_t engine, const Raster &r)
{
    return DrawMemImage(engine, r.format, 0, 0, r.width, r.height, 97.0f, 97.0f, r.bytes.data(),
                        static_cast<int32_t>(r.bytes.size()));
}

// Decodes a PNG to 8-bit grey, top row first (1-bit ones scaled: 1 is 255).
std::vector<uint8_t> decode_png(const std::string &png, uint32_t &width, uint32_t &height)
{
    const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr header{};
    size_t size = 0;
    if (ctx == nullptr || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &header) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_G8, &size) != 0) {
        return {};
    }
    std::vector<uint8_t> pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_G8, 0) != 0) {
        return {};
    }
    width = header.width;
    height = header.height;
    return pixels;
}

bool in_time(Clock::time_point start, std::chrono::milliseconds limit)
{
    return Clock::now() - start < limit;
}

TEST(Viewer, EveryEntryArrivesWithItsArguments)
{
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    ViewerProcess viewer({"--log", log});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer, "every-entry");
    const int32_t points[] = {1, 2, 3, -4, 5, 6};
    const int32_t quads[] = {10, 20, 30, 40, -1, -2, -3, -4};
    const uint8_t pixels[8] = {0, 64, 128, 255, 1, 2, 3, 4};
    EXPECT_EQ(DrawFileImage(e, "/some/file.png", 3, 4), 0);
    EXPECT_EQ(DrawMemImage(e, 2, 5, 6, 3, 2, 97.0f, 72.5f, pixels, 8), 0);
    EXPECT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 0xFFu), 0);
    EXPECT_EQ(DrawLines(e, points, 3, 2, 0xFF00u), 0);
    EXPECT_EQ(DrawLines2(e, quads, 2, 1, 0xFF0000u), 0);
    EXPECT_EQ(DrawRect(e, 10, 110, 18, 10, 0, 0xFFFFFFu, 0xFFFFFFu), 0);
    EXPECT_EQ(DrawRects(e, quads, 2, 1, 0x123456u, 0x654321u), 0);
    EXPECT_EQ(DrawCircle(e, 50, 60, 7, 3, 0x80FF80u), 0);
    EXPECT_EQ(DrawPoint(e, -7, 8, 0xFFFFFFFFu), 0);
    EXPECT_EQ(DrawPoints(e, points, 3, 9u), 0);
    EXPECT_EQ(DrawString(e, 11, 12, "a <b> & \"c\"", 0xFFu), 0);
    EXPECT_EQ(ExecuteCommand(e, "title Every entry"), 0);
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 0xFFu), DG_CLIENT_NO_ENGINE);
    EXPECT_EQ(DestroyEngine(0), 0);

    const json status = viewer.wait_for(
        [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
    std::ostringstream expected;
    expected << "1 CreateDotGazerEngine(" << wire::protocol_version << ",\"every-entry\",0,0,0,0)\n"
             << "1 DrawFileImage(\"/some/file.png\",3,4)\n"
             << "1 DrawMemImage(2,5,6,3,2,97,72.5,<8 "
             << checksum_hex(std::vector<uint8_t>(pixels, pixels + 8)) << ">,8)\n"
             << "1 DrawLine(1,2,3,4,0,255)\n"
             << "1 DrawLines([1 2 3 -4 5 6],3,2,65280)\n"
             << "1 DrawLines2([10 20 30 40 -1 -2 -3 -4],2,1,16711680)\n"
             << "1 DrawRect(10,110,18,10,0,16777215,16777215)\n"
             << "1 DrawRects([10 20 30 40 -1 -2 -3 -4],2,1,1193046,6636321)\n"
             << "1 DrawCircle(50,60,7,3,8454016)\n"
             << "1 DrawPoint(-7,8,4294967295)\n"
             << "1 DrawPoints([1 2 3 -4 5 6],3,9)\n"
             << "1 DrawString(11,12,\"a <b> & \"c\"\",255)\n"
             << "1 ExecuteCommand(\"title Every entry\")\n"
             << "1 DestroyEngine()\n";
    EXPECT_EQ(read_file(log), expected.str());

    ASSERT_EQ(status["sessions"][0]["title"], "Every entry");
    EXPECT_EQ(status["sessions"][0]["client"], "every-entry");
    EXPECT_EQ(status["sessions"][0]["pictures"], 1);
    EXPECT_EQ(status["sessions"][0]["shapes"], 10);
    // The file image is the first figure; the calls after the raster make the
    // second.
    ASSERT_EQ(status["figures"].size(), 2u);
    EXPECT_EQ(status["figures"][0]["shapes"], 1);
    EXPECT_EQ(status["figures"][1]["shapes"], 9);
    const std::string svg =
        viewer.get("/figure/" + std::to_string(status["figures"][1]["id"].get<int>()) + ".svg");
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    for (const char *part : {"stroke=\"#ff0000\"", "stroke=\"#00ff00\"", "stroke=\"#0000ff\"",
                             "<circle", "a &lt;b&gt; &amp; &quot;c&quot;", "fill=\"#214365\""}) {
        EXPECT_NE(svg.find(part), std::string::npos) << part << " in\n" << svg;
    }
    // The calls after the raster are drawn over it: their figure names it.
    EXPECT_EQ(status["figures"][0]["picture"], 0);
    EXPECT_EQ(status["figures"][1]["picture"], status["pictures"][0]["id"]);
    const json calls = json::parse(
        viewer.get("/figure/" + std::to_string(status["figures"][1]["id"].get<int>()) + ".json"));
    ASSERT_EQ(calls["shapes"].size(), 9u);
    EXPECT_EQ(calls["shapes"][8]["call"], "DrawString");
    EXPECT_EQ(calls["shapes"][8]["text"], "a <b> & \"c\"");
    EXPECT_EQ(calls["shapes"][8]["values"], json::array({11, 12, 255}));
    std::system(("rm -rf " + dir).c_str());
}

TEST(Viewer, RastersArriveByteExactAndAsPngs)
{
    const std::string dir = temp_dir();
    ViewerProcess viewer({"--out", dir});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    const std::vector<Raster> sent = {make_raster(2, 1, 1, 1),  make_raster(2, 13, 8, 2),
                                      make_raster(2, 64, 3, 3), make_raster(1, 1, 2, 4),
                                      make_raster(1, 33, 5, 5), make_raster(1, 70, 9, 6)};
    for (const Raster &r : sent) {
        ASSERT_EQ(send(e, r), 0);
    }
    const json status =
        viewer.wait_for([&](const json &s) { return s["pictures"].size() == sent.size(); });
    ASSERT_EQ(status["pictures"].size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const Raster &r = sent[i];
        const json &p = status["pictures"][i];
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(p["format"], r.format);
        EXPECT_EQ(p["width"], r.width);
        EXPECT_EQ(p["height"], r.height);
        EXPECT_EQ(p["size"], r.bytes.size());
        EXPECT_EQ(p["checksum"], checksum_hex(r.bytes));
        const std::string id = std::to_string(p["id"].get<int>());
        std::string type;
        const std::string served = viewer.get("/picture/" + id + ".png", &type);
        EXPECT_EQ(type, "image/png");
        EXPECT_EQ(wait_for_file(run_folder(dir) + "/" + id + ".png"), served);
        // The page's pixels: the bytes as sent, under this run's id only.
        const std::string run = status["run"].get<std::string>();
        EXPECT_EQ(viewer.get("/picture/" + id + ".raw?run=" + run),
                  std::string(r.bytes.begin(), r.bytes.end()));
        const std::string other = (run[0] == '0' ? "1" : "0") + run.substr(1);
        EXPECT_TRUE(viewer.get("/picture/" + id + ".raw?run=" + other).empty());
        EXPECT_TRUE(viewer.get("/picture/" + id + ".png?run=x").empty());
        uint32_t width = 0;
        uint32_t height = 0;
        const std::vector<uint8_t> seen = decode_png(served, width, height);
        ASSERT_EQ(width, static_cast<uint32_t>(r.width));
        ASSERT_EQ(height, static_cast<uint32_t>(r.height));
        size_t wrong = 0;
        for (size_t y = 0; y < height; ++y) {
            for (size_t x = 0; x < width; ++x) {
                wrong += seen[y * width + x] != r.seen(x, y) ? 1u : 0u;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
    std::string type;
    const std::string page = viewer.get("/", &type);
    EXPECT_EQ(type, "text/html; charset=utf-8");
    EXPECT_NE(page.find("<script type=\"module\" src=\"/main.js\">"), std::string::npos);
    EXPECT_NE(viewer.get("/main.js", &type).find("pbInspector"), std::string::npos);
    EXPECT_EQ(type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(viewer.get("/picture/999.png").empty());
    std::system(("rm -rf " + dir).c_str());
}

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
    wire::net::Socket server = wire::net::no_socket;
    uint16_t port = 0;
    ASSERT_TRUE(wire::net::listen_loopback(0, 4, server, port));
    start = Clock::now();
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", port, "x", &engine), DG_CLIENT_REFUSED);
    EXPECT_TRUE(in_time(start, 3s));
    EXPECT_EQ(engine, 77);
    wire::net::close(server);
}

// Connections to port (local or remote end) in TIME_WAIT, from /proc/net/tcp.
int time_waits(uint16_t port, bool local)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int found = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state;
        fields >> slot >> here >> there >> state;
        const std::string &end = local ? here : there;
        found += end.size() > 5 && end.substr(end.size() - 5) == wanted && state == "06";
    }
    return found;
}

// The viewer's ports are its own: no socket can bind them beside it, even one
// that asks to share (SO_REUSEADDR, SO_REUSEPORT). And a viewer started again
// takes the same ports back at once, though the last run's connections that it
// closed first still sit in TIME_WAIT.
TEST(Viewer, PortsAreTheViewersAloneAndComeBackAtRestart)
{
    auto first = std::make_unique<ViewerProcess>();
    ASSERT_TRUE(first->running());
    const uint16_t port = first->port();
    const uint16_t http_port = first->http_port();
    for (const uint16_t taken : {port, http_port}) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
        ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(taken);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << "port " << taken << " could be bound beside the viewer";
        ::close(s);
    }
    // Streams the viewer refuses, which it closes first: their ends on its side
    // wait in TIME_WAIT once these close too.
    for (int i = 0; i < 3; ++i) {
        wire::net::Socket s = wire::net::no_socket;
        ASSERT_EQ(wire::net::open("127.0.0.1", port, 1000, s), wire::net::Connect::ok);
        const uint8_t empty_frame[4] = {0, 0, 0, 0}; // shorter than any kind
        ASSERT_TRUE(wire::net::send_all(s, empty_frame, sizeof empty_frame, 1000));
        char scrap;
        EXPECT_EQ(wire::net::receive_some(s, &scrap, 1, 5000), 0); // the viewer's close
        wire::net::close(s);
    }
    EXPECT_GE(time_waits(port, true), 1) << "the fixture left no TIME_WAIT on the viewer's side";
    EXPECT_EQ(first->stop(SIGTERM), 0);

    ViewerProcess second({"--http-port", std::to_string(http_port)}, port);
    ASSERT_TRUE(second.running()) << "a restart could not take its ports back";
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(second.http_port(), http_port);
    EXPECT_EQ(second.status()["pictures"].size(), 0u);
}

// --browser opens the page through xdg-open once pbview listens; on Linux
// nothing is opened unless asked, and --no-browser after it takes it back.
// xdg-open here is a stand-in that writes down what it was given.
TEST(Viewer, BrowserOpensThePageOnlyWhenAsked)
{
    const std::string dir = temp_dir();
    const std::string opener = dir + "/xdg-open";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" << dir << "/told.part\"\n"
               << "mv \"" << dir << "/told.part\" \"" << dir << "/told-$$\"\n";
    }
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ASSERT_EQ(::setenv("PATH", (dir + ":" + path).c_str(), 1), 0);
    // What every xdg-open started so far was told, one line each.
    const auto opened = [&dir] {
        std::string told;
        FILE *list = ::popen(("cat " + dir + "/told-* 2>/dev/null").c_str(), "r");
        char line[256];
        while (list != nullptr && std::fgets(line, sizeof line, list) != nullptr) {
            told += line;
        }
        if (list != nullptr) {
            ::pclose(list);
        }
        return told;
    };
    {
        ViewerProcess viewer(std::vector<std::string>{"--browser"});
        ASSERT_TRUE(viewer.running());
        const std::string page = "http://127.0.0.1:" + std::to_string(viewer.http_port()) + "/\n";
        const auto start = Clock::now();
        while (opened().empty() && in_time(start, 5s)) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(opened(), page);
        EXPECT_EQ(viewer.stop(SIGTERM), 0);
    }
    std::system(("rm -f " + dir + "/told-*").c_str());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--browser", "--no-browser"}}) {
        ViewerProcess viewer(args);
        ASSERT_TRUE(viewer.running());
        std::this_thread::sleep_for(300ms); // what --browser takes above, several times over
        EXPECT_EQ(opened(), "") << "a browser was opened unasked";
    }
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    std::system(("rm -rf " + dir).c_str());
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
    // dropped at once, each a frame of 60 bytes.
    EXPECT_GE(status["sessions"][0]["dropped_calls"].get<uint64_t>(), 2u);
    EXPECT_EQ(status["sessions"][0]["dropped_bytes"].get<uint64_t>(),
              60u * status["sessions"][0]["dropped_calls"].get<uint64_t>());
    EXPECT_NE(second.get("/main.js").find("x.dropped_calls"), std::string::npos);
    EXPECT_EQ(DestroyEngine(e), 0);
}

TEST(Viewer, EightClientsAtOnceLoseAndMixNothing)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    constexpr int clients = 8;
    constexpr uint32_t rasters = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int32_t e = 0;
            const std::string name = "client-" + std::to_string(c);
            if (CreateDotGazerEngine("127.0.0.1", viewer.port(), name.c_str(), &e) != 0) {
                ++failures;
                return;
            }
            for (uint32_t i = 0; i < rasters; ++i) {
                failures += send(e, make_raster(2, 8, 4, static_cast<uint32_t>(c) * 1000 + i)) != 0;
            }
            failures += DestroyEngine(e) != 0;
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    ASSERT_EQ(failures, 0);
    const json status =
        viewer.wait_for([&](const json &s) { return s["pictures"].size() == clients * rasters; });
    ASSERT_EQ(status["pictures"].size(), clients * rasters);
    std::map<int, int> client_of_session;
    for (const json &s : status["sessions"]) {
        client_of_session[s["id"]] = std::stoi(s["client"].get<std::string>().substr(7));
        EXPECT_EQ(s["pictures"], rasters);
    }
    ASSERT_EQ(client_of_session.size(), static_cast<size_t>(clients));
    std::map<int, uint32_t> next;
    for (const json &p : status["pictures"]) {
        const int c = client_of_session[p["session"]];
        const uint32_t i = next[c]++;
        ASSERT_EQ(p["checksum"],
                  checksum_hex(make_raster(2, 8, 4, static_cast<uint32_t>(c) * 1000 + i).bytes))
            << "client " << c << " raster " << i;
    }
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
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
    viewer.wait_for([](const json &s) { return !s["sessions"].empty() && !s["sessions"][0]["open"]; });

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

// A 600-dpi A4 grey page, 133 MiB: it fits the int32 size, so it arrives
// whole and byte exact at a viewer with the history for it.
TEST(Viewer, A4PageAt600DpiArrivesByteExact)
{
    ViewerProcess viewer({"--history-mb", "200"});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer, "page");
    const Raster page = make_raster(2, 9922, 14032, 7);
    ASSERT_EQ(page.bytes.size(), 139253568u);
    ASSERT_EQ(send(e, page), 0);
    const json status =
        viewer.wait_for([](const json &s) { return s["pictures"].size() == 1; }, 60s);
    ASSERT_EQ(status["pictures"].size(), 1u);
    EXPECT_EQ(status["pictures"][0]["size"], page.bytes.size());
    EXPECT_EQ(status["pictures"][0]["checksum"], checksum_hex(page.bytes));
    EXPECT_EQ(status["rejected_messages"], 0);
    EXPECT_EQ(DestroyEngine(e), 0);
}

TEST(Viewer, MalformedStreamEndsOnlyItsOwnConnection)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int32_t good = open_engine(viewer, "good");
    const std::vector<uint8_t> oversized = {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0};
    const std::vector<uint8_t> unknown_kind = {8, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> second_hello = {12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> cut_short = {40, 0, 0, 0, 4, 0, 0, 0, 1};
    const std::vector<std::vector<uint8_t>> streams = {oversized, unknown_kind, second_hello,
                                                       cut_short};
    for (size_t i = 0; i < streams.size(); ++i) {
        const int fd = raw_session(viewer.port());
        ASSERT_GE(fd, 0);
        ::send(fd, streams[i].data(), streams[i].size(), MSG_NOSIGNAL);
        if (i + 1 == streams.size()) {
            ::shutdown(fd, SHUT_WR); // ends mid-frame
        }
        EXPECT_TRUE(closed_by_peer(fd)) << "stream " << i;
        ::close(fd);
    }
    // A raster smaller than its rows need is refused alone; the stream goes on.
    const uint8_t few[4] = {};
    EXPECT_EQ(DrawMemImage(good, 2, 0, 0, 10, 10, 97.0f, 97.0f, few, 4), 0);
    EXPECT_EQ(send(good, make_raster(2, 4, 4, 1)), 0);
    const json status = viewer.wait_for(
        [](const json &s) { return s["pictures"].size() == 1 && s["rejected_streams"] == 4; });
    EXPECT_EQ(status["rejected_streams"], 4);
    EXPECT_EQ(status["rejected_messages"], 1);
    EXPECT_EQ(status["pictures"].size(), 1u);
    // Arrays the client cannot send are refused before they leave.
    EXPECT_EQ(DrawPoints(good, nullptr, 3, 0u), DG_CLIENT_BAD_ARGUMENTS);
    EXPECT_EQ(DrawMemImage(good, 2, 0, 0, 1, 1, 97.0f, 97.0f, few, -4), DG_CLIENT_BAD_ARGUMENTS);
    EXPECT_EQ(DestroyEngine(good), 0);
}

// Large rasters, each sent in uneven pieces from 1 byte up, with small frames
// between: the viewer's buffer grows as the pieces come, passes from heap to
// mapped pages, is handed to the picture and, once the history drops that
// picture, reused for a later raster. Every raster must still arrive byte
// exact.
TEST(Viewer, LargeRastersInSmallPiecesArriveByteExact)
{
    ViewerProcess viewer({"--history-mb", "1"});
    ASSERT_TRUE(viewer.running());
    const int fd = raw_session(viewer.port());
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto send_pieces = [fd](const std::vector<uint8_t> &bytes) {
        static const size_t pieces[] = {1, 3, 4093, 65537, 7, 300001};
        for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const size_t n = std::min(pieces[i % 6], bytes.size() - at);
            ASSERT_EQ(::send(fd, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            at += n;
        }
    };
    uint32_t dpi = 0;
    const float resolution = 97.0f;
    std::memcpy(&dpi, &resolution, sizeof dpi);
    json status;
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("raster " + std::to_string(i));
        const Raster r = make_raster(2, 1000 - static_cast<int32_t>(i) * 100, 700, i);
        const auto size = static_cast<uint32_t>(r.bytes.size());
        const uint32_t scalars[] = {
            2,   0,   0,   static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height),
            dpi, dpi, size};
        std::vector<uint8_t> frame;
        ASSERT_TRUE(wire::encode(wire::Kind::DrawMemImage, scalars, 8, nullptr, size, frame));
        frame.insert(frame.end(), r.bytes.begin(), r.bytes.end());
        send_pieces(frame);
        const uint32_t line[] = {1, 2, 3, 4, 0, 255};
        ASSERT_TRUE(wire::encode(wire::Kind::DrawLine, line, 6, nullptr, 0, frame));
        send_pieces(frame);
        status = viewer.wait_for([i](const json &s) {
            return !s["sessions"].empty() && s["sessions"][0]["shapes"] == i + 1;
        });
        ASSERT_FALSE(status["pictures"].empty());
        EXPECT_EQ(status["sessions"][0]["pictures"], i + 1);
        EXPECT_EQ(status["pictures"].back()["size"], size);
        EXPECT_EQ(status["pictures"].back()["checksum"], checksum_hex(r.bytes));
    }
    EXPECT_EQ(status["rejected_streams"], 0);
    EXPECT_EQ(status["rejected_messages"], 0);
    ::close(fd);
}

TEST(Viewer, HistoryStaysWithinItsLimitAndCommandsApply)
{
    ViewerProcess viewer({"--history-mb", "1"});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(send(e, make_raster(2, 320, 320, i)), 0); // 100 KiB each
    }
    json status = viewer.wait_for([](const json &s) {
        return s["sessions"].size() == 1 && s["sessions"][0]["pictures"] == 20;
    });
    EXPECT_EQ(status["dropped_pictures"].get<size_t>() + status["pictures"].size(), 20u);
    EXPECT_LE(status["history_bytes"].get<size_t>(), 1u << 20);
    EXPECT_EQ(status["pictures"].back()["checksum"],
              checksum_hex(make_raster(2, 320, 320, 19).bytes));
    EXPECT_EQ(ExecuteCommand(e, "no such command"), 0);
    EXPECT_EQ(ExecuteCommand(e, "clear"), 0);
    EXPECT_EQ(ExecuteCommand(e, "title caf\xe9"),
              0); // not UTF-8: /status must still answer
    status = viewer.wait_for([](const json &s) {
        return s["unknown_commands"] == 1 && s["pictures"].empty() &&
               s["sessions"][0]["title"] != "";
    });
    EXPECT_EQ(status["sessions"][0]["title"], "caf\xef\xbf\xbd");
    EXPECT_EQ(status["pictures"].size(), 0u);
    EXPECT_EQ(status["history_bytes"], 0);
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(viewer.stop(SIGTERM), 0); // a clean end, and under ASan no leak
}

TEST(Viewer, TimelineInPiecesNewestFirstAddsUpToTheWholeWithItsLabels)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    // Labels as sent and as listed: quotes, backslashes and tabs escaped,
    // UTF-8 kept, a byte that is not UTF-8 mended.
    const std::pair<const char *, const char *> labels[] = {
        {"plain", "plain"},          {"say \"hi\"", "say \"hi\""}, {"back\\slash", "back\\slash"},
        {"tab\there", "tab\there"},  {"caf\xe9", "caf\xef\xbf\xbd"}, {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
        {"", ""}};
    for (uint32_t i = 0; i < 7; ++i) {
        if (labels[i].first[0] != '\0') {
            ASSERT_EQ(ExecuteCommand(e, (std::string("label ") + labels[i].first).c_str()), 0);
        }
        ASSERT_EQ(send(e, make_raster(2, 4, 4, i)), 0);
        if (i % 2 == 0) {
            ASSERT_EQ(DrawRect(e, 0, 0, 2, 2, 0, 0xFF, 0), 0); // calls that join the frame
        }
    }
    ASSERT_EQ(DestroyEngine(e), 0);
    viewer.wait_for([](const json &s) { return s["pictures"].size() == 7 && !s["sessions"][0]["open"]; });
    const json all = json::parse(viewer.get("/timeline?after=0"));
    std::vector<std::string> listed;
    for (const json &item : all["items"]) {
        if (item[0] == "p") {
            listed.push_back(item[5]);
        }
    }
    ASSERT_EQ(listed.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(listed[i], labels[i].second) << i;
    }
    ASSERT_EQ(all["items"].size(), 11u);
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{10}, size_t{11}, size_t{100}}) {
        json together = json::array();
        std::string before;
        for (int pieces = 0; pieces < 20; ++pieces) {
            const json t = json::parse(viewer.get("/timeline?after=0&newest=" + std::to_string(piece) + before));
            EXPECT_EQ(t["first"], all["first"]);
            EXPECT_LE(t["items"].size(), piece);
            if (t["items"].empty()) {
                break;
            }
            together.insert(together.begin(), t["items"].begin(), t["items"].end());
            before = "&before=" + std::to_string(t["items"][0][1].get<uint64_t>());
        }
        EXPECT_EQ(together, all["items"]) << "pieces of " << piece;
    }
    // after and before together: only what lies between.
    const uint64_t from = all["items"][2][1], to = all["items"][6][1];
    const json middle = json::parse(viewer.get("/timeline?after=" + std::to_string(from) +
                                               "&before=" + std::to_string(to)));
    EXPECT_EQ(middle["items"], json(std::vector<json>(all["items"].begin() + 3, all["items"].begin() + 6)));
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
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
