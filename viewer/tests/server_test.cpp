// pbview as a client library reaches it, on ephemeral ports: what arrives,
// byte for byte and as PNGs; its ports; the browser it opens; many clients
// at once; malformed streams; its history and timeline.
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
#include "platform/listen.h"
#include "testing/viewer_process.h"
#include "tests/live_viewer.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
using namespace live_viewer;
using nlohmann::json;

TEST(Viewer, EveryEntryArrivesWithItsArguments)
{
    // The log and any other files go under this temporary directory, which the last line of the
    // test removes.
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    ViewerProcess viewer({"--log", log});
    ASSERT_TRUE(viewer.running());
    // The engine's name comes back as the session's client in /status and as the second argument
    // of CreateDotGazerEngine in the log.
    const int32_t e = open_engine(viewer, "every-entry");
    const int32_t points[] = {1, 2, 3, -4, 5, 6};
    const int32_t quads[] = {10, 20, 30, 40, -1, -2, -3, -4};
    // Eight bytes for a 3 by 2 raster of format 2; the log shows them only as a count and a
    // checksum, not byte by byte.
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
    // After DestroyEngine the handle no longer works, so the DrawLine below reports
    // DG_CLIENT_NO_ENGINE. DestroyEngine(0) is still expected to return 0.
    EXPECT_EQ(DestroyEngine(e), 0);
    EXPECT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 0xFFu), DG_CLIENT_NO_ENGINE);
    EXPECT_EQ(DestroyEngine(0), 0);

    // Wait until the viewer lists the session as closed; only then should the log hold every call,
    // DestroyEngine included.
    const json status = viewer.wait_for(
        [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
    std::ostringstream expected;
    // Colours are logged in decimal: 0xFF00 is 65280, 0xFF0000 is 16711680 and 0xFFFFFFFF is
    // 4294967295. Array arguments appear in brackets, separated by spaces.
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

    // There are eleven drawing calls, but DrawMemImage counts as a picture, so ten shapes remain.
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
    // The colours are read with red in the low byte. The DrawLine colour 0xFF gives stroke
    // #ff0000, 0xFF00 gives green and 0xFF0000 gives blue. The fill 0x654321 comes out as #214365.
    // The DrawString text must appear with its markup characters escaped.
    for (const char *part : {"stroke=\"#ff0000\"", "stroke=\"#00ff00\"", "stroke=\"#0000ff\"",
                             "<circle", "a &lt;b&gt; &amp; &quot;c&quot;", "fill=\"#214365\""}) {
        EXPECT_NE(svg.find(part), std::string::npos) << part << " in\n" << svg;
    }
    // The calls after the raster are drawn over it: their figure names it.
    EXPECT_EQ(status["figures"][0]["picture"], 0);
    // A figure not drawn over a picture names picture 0.
    EXPECT_EQ(status["figures"][1]["picture"], status["pictures"][0]["id"]);
    const json calls = json::parse(
        viewer.get("/figure/" + std::to_string(status["figures"][1]["id"].get<int>()) + ".json"));
    // The nine shapes are listed in call order, so DrawString, the last call, is at index 8. Its
    // text is kept apart from its numeric values, x, y and colour.
    ASSERT_EQ(calls["shapes"].size(), 9u);
    EXPECT_EQ(calls["shapes"][8]["call"], "DrawString");
    EXPECT_EQ(calls["shapes"][8]["text"], "a <b> & \"c\"");
    EXPECT_EQ(calls["shapes"][8]["values"], json::array({11, 12, 255}));
    std::system(("rm -rf " + dir).c_str());
}

// Lines drawn in a row travel as runs: each arrives as its own call, in
// order, in the log and the recording, and the reopened recording shows the
// same figure.
TEST(Viewer, LinesInARowArriveCallByCall)
{
    const std::string dir = temp_dir();
    const std::string log = dir + "/calls.log";
    const std::string recording = dir + "/lines.pbrec";
    std::ostringstream expected;
    // Each call made through the line lambda below is appended here as well, so the whole log can
    // be compared at the end.
    expected << "1 CreateDotGazerEngine(" << wire::protocol_version << ",\"lines\",0,0,0,0)\n";
    std::string figure;
    {
        ViewerProcess viewer({"--log", log, "--record", recording});
        ASSERT_TRUE(viewer.running());
        const int32_t e = open_engine(viewer, "lines");
        int calls = 0;
        // Each DrawLine goes through this lambda, which also writes its expected log line and
        // counts it, for the shape count check.
        const auto line = [&](int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color) {
            EXPECT_EQ(DrawLine(e, x1, y1, x2, y2, 0, color), 0);
            expected << "1 DrawLine(" << x1 << ',' << y1 << ',' << x2 << ',' << y2 << ",0,"
                     << color << ")\n";
            ++calls;
        };
        int32_t y = 50;
        // Each line starts where the last one ended. Its new y is 30 plus (x·7919) mod 41, so it
        // stays between 30 and 70. For x = 1 that is 30 + 7919 mod 41 = 30 + 6 = 36.
        for (int32_t x = 0; x < 3000; ++x) { // a curve
            const int32_t next = 30 + (x * 7919) % 41;
            line(x, y, x + 1, next, 0xFFu);
            y = next;
        }
        for (int32_t i = 0; i < 2000; ++i) { // separate lines
            // These lines do not join: each one runs from y 0 to y 100 at x values that cycle mod
            // 97 and mod 89.
            line(i % 97, 0, i % 89, 100, 0xFF00u);
        }
        for (uint32_t i = 0; i < 300; ++i) { // the colour changing every third line
            // i/3 in integer division keeps one colour for i = 0, 1, 2, then 1 for i = 3, 4, 5,
            // and so on.
            line(1, 2, 3, 4, i / 3);
        }
        EXPECT_EQ(DestroyEngine(e), 0);
        expected << "1 DestroyEngine()\n";
        const json status = viewer.wait_for(
            [](const json &s) { return s["sessions"].size() == 1 && !s["sessions"][0]["open"]; });
        // 3000 + 2000 + 300 = 5300 calls, and every one of them must be counted as a shape.
        EXPECT_EQ(status["sessions"][0]["shapes"], calls);
        EXPECT_EQ(status["rejected_messages"], 0);
        // The figure's JSON is kept so the reopened recording can be compared with it exactly.
        figure = viewer.get("/figure/" + std::to_string(status["figures"][0]["id"].get<int>()) +
                            ".json");
        EXPECT_EQ(viewer.stop(SIGTERM), 0);
    }
    EXPECT_EQ(read_file(log), expected.str());
    // --open loads the recording; the reopened viewer's first figure must be served with the same
    // JSON.
    ViewerProcess reopened({"--open", recording});
    ASSERT_TRUE(reopened.running());
    const json again = reopened.status();
    EXPECT_EQ(reopened.get("/figure/" + std::to_string(again["figures"][0]["id"].get<int>()) +
                           ".json"),
              figure);
    std::system(("rm -rf " + dir).c_str());
}

TEST(Viewer, RastersArriveByteExactAndAsPngs)
{
    const std::string dir = temp_dir();
    ViewerProcess viewer({"--out", dir});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer);
    // The six rasters mix formats 2 and 1 and use widths of 1, 13, 64, 33 and 70. Each has its own
    // last argument, so their bytes and checksums can be told apart.
    const std::vector<Raster> sent = {make_raster(2, 1, 1, 1),  make_raster(2, 13, 8, 2),
                                      make_raster(2, 64, 3, 3), make_raster(1, 1, 2, 4),
                                      make_raster(1, 33, 5, 5), make_raster(1, 70, 9, 6)};
    for (const Raster &r : sent) {
        ASSERT_EQ(send(e, r), 0);
    }
    // Pictures are listed in the order they were sent, which the loop below relies on when it
    // pairs status["pictures"][i] with sent[i].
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
        // With --out, the viewer also writes each PNG under this run's folder. The file must equal
        // what /picture/<id>.png serves.
        EXPECT_EQ(wait_for_file(run_folder(dir) + "/" + id + ".png"), served);
        // The page's pixels: the bytes as sent, under this run's id only.
        const std::string run = status["run"].get<std::string>();
        EXPECT_EQ(viewer.get("/picture/" + id + ".raw?run=" + run),
                  std::string(r.bytes.begin(), r.bytes.end()));
        // Flipping the first character between '0' and '1' gives a run id that differs from this
        // run's, so that request, and the one with run=x, must get an empty answer.
        const std::string other = (run[0] == '0' ? "1" : "0") + run.substr(1);
        EXPECT_TRUE(viewer.get("/picture/" + id + ".raw?run=" + other).empty());
        EXPECT_TRUE(viewer.get("/picture/" + id + ".png?run=x").empty());
        uint32_t width = 0;
        uint32_t height = 0;
        // decode_png fills in width and height. seen has one value per pixel, row by row, which is
        // compared with r.seen(x, y).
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
    // There is no picture with id 999, so the answer is empty.
    EXPECT_TRUE(viewer.get("/picture/999.png").empty());
    std::system(("rm -rf " + dir).c_str());
}

// Connections to port (local or remote end) in TIME_WAIT, from /proc/net/tcp.
int time_waits(uint16_t port, bool local)
{
    // Each row of /proc/net/tcp gives, after its slot number, the local and remote addresses as
    // hex IP:PORT and then the state in hex. State 06 is TIME_WAIT.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char wanted[8];
    // The port is written in upper-case hex with a leading colon: port 8080 becomes ":1F90", five
    // characters, which fit in wanted with its terminator.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int found = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state;
        fields >> slot >> here >> there >> state;
        const std::string &end = local ? here : there;
        // Only the last five characters of the address are compared, so only the port matters,
        // whatever the IP.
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
    // Both the drawing port and the HTTP port are tried, each on loopback with both sharing
    // options set. Any bind that succeeds fails the test.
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
        platform::Socket s = platform::no_socket;
        // Each connection is opened, sent a frame the viewer refuses, and closed only after the
        // viewer has closed its end. That way the TIME_WAIT falls on the viewer's side.
        ASSERT_EQ(platform::open("127.0.0.1", port, 1000, s), platform::Connect::ok);
        const uint8_t empty_frame[4] = {0, 0, 0, 0}; // shorter than any kind
        ASSERT_TRUE(platform::send_all(s, empty_frame, sizeof empty_frame, 1000));
        char scrap;
        // receive_some returning 0 is the orderly end of stream from the viewer, not a timeout or
        // an error.
        EXPECT_EQ(platform::receive_some(s, &scrap, 1, 5000), 0); // the viewer's close
        platform::close(s);
    }
    // Without a TIME_WAIT on the viewer's own port, the restart below would not test taking the
    // ports back.
    EXPECT_GE(time_waits(port, true), 1) << "the fixture left no TIME_WAIT on the viewer's side";
    EXPECT_EQ(first->stop(SIGTERM), 0);

    // The second viewer is asked for the first viewer's HTTP port and drawing port while those
    // TIME_WAIT entries remain.
    ViewerProcess second({"--http-port", std::to_string(http_port)}, port);
    ASSERT_TRUE(second.running()) << "a restart could not take its ports back";
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(second.http_port(), http_port);
    // The restarted viewer keeps no pictures from the last run.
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
        // The script writes its arguments to told.part and then renames the file to told-<pid>.
        // The cat in opened() therefore sees each file only once it is whole.
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" << dir << "/told.part\"\n"
               << "mv \"" << dir << "/told.part\" \"" << dir << "/told-$$\"\n";
    }
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The temporary directory goes first in PATH, so the viewer finds this xdg-open before any
    // other. PATH is put back at the end of the test.
    ASSERT_EQ(::setenv("PATH", (dir + ":" + path).c_str(), 1), 0);
    // What every xdg-open started so far was told, one line each.
    const auto opened = [&dir] {
        std::string told;
        // The glob matches every told-* file, one per xdg-open run, and errors are discarded, so
        // no file at all reads as an empty string.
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
        // The script's printf adds a newline, so the expected text is the page address followed by
        // "\n".
        const std::string page = "http://127.0.0.1:" + std::to_string(viewer.http_port()) + "/\n";
        const auto start = Clock::now();
        // Poll every 10 ms for up to 5 s, since xdg-open runs some time after the viewer starts
        // listening.
        while (opened().empty() && in_time(start, 5s)) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(opened(), page);
        EXPECT_EQ(viewer.stop(SIGTERM), 0);
    }
    // Clear what the --browser run wrote, so the runs below start from an empty list.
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

TEST(Viewer, EightClientsAtOnceLoseAndMixNothing)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    constexpr int clients = 8;
    constexpr uint32_t rasters = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // Each thread opens its own engine under the name client-<c> and sends 100 rasters. A
        // raster's last argument, c·1000 + i, makes its checksum unique, for example 3005 for
        // client 3, raster 5.
        threads.emplace_back([&, c] {
            int32_t e = 0;
            const std::string name = "client-" + std::to_string(c);
            if (CreateDotGazerEngine("127.0.0.1", viewer.port(), name.c_str(), &e) != 0) {
                // A failure is counted and returned from rather than asserted, since gtest
                // assertions belong on the main thread.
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
        // substr(7) skips the seven characters of "client-", leaving the client's number.
        client_of_session[s["id"]] = std::stoi(s["client"].get<std::string>().substr(7));
        EXPECT_EQ(s["pictures"], rasters);
    }
    ASSERT_EQ(client_of_session.size(), static_cast<size_t>(clients));
    std::map<int, uint32_t> next;
    for (const json &p : status["pictures"]) {
        // Pictures from each client must come in the order that client sent them, which next
        // tracks raster by raster.
        const int c = client_of_session[p["session"]];
        const uint32_t i = next[c]++;
        ASSERT_EQ(p["checksum"],
                  checksum_hex(make_raster(2, 8, 4, static_cast<uint32_t>(c) * 1000 + i).bytes))
            << "client " << c << " raster " << i;
    }
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
}

// A 600-dpi A4 grey page, 133 MiB: it fits the int32 size, so it arrives
// whole and byte exact at a viewer with the history for it.
TEST(Viewer, A4PageAt600DpiArrivesByteExact)
{
    ViewerProcess viewer({"--history-mb", "200"});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer, "page");
    // The asserted size equals 14032 × 9924, two bytes more per row than the 9922 pixels. That is
    // about 132.8 MiB, within the 200 MiB history given above.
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
    // Each stream is sent on a fresh raw session, apart from the good engine, which must stay
    // usable throughout.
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
        // closed_by_peer is expected to see the viewer close each of these connections.
        EXPECT_TRUE(closed_by_peer(fd)) << "stream " << i;
        ::close(fd);
    }
    // A raster smaller than its rows need is refused alone; the stream goes on.
    const uint8_t few[4] = {};
    // The client sends this raster and returns 0; the viewer counts it as one rejected message and
    // goes on reading the good stream.
    EXPECT_EQ(DrawMemImage(good, 2, 0, 0, 10, 10, 97.0f, 97.0f, few, 4), 0);
    EXPECT_EQ(send(good, make_raster(2, 4, 4, 1)), 0);
    // Wait for both counts, because the four raw sessions and the good engine are handled
    // independently.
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
        // The piece sizes cycle, 369642 bytes per round, until the frame runs out; the last piece
        // is cut to what is left.
        static const size_t pieces[] = {1, 3, 4093, 65537, 7, 300001};
        for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const size_t n = std::min(pieces[i % 6], bytes.size() - at);
            ASSERT_EQ(::send(fd, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            at += n;
        }
    };
    uint32_t dpi = 0;
    const float resolution = 97.0f;
    // The scalars are all uint32_t, so the float resolution is passed as its bit pattern.
    std::memcpy(&dpi, &resolution, sizeof dpi);
    json status;
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("raster " + std::to_string(i));
        // The widths are 1000, 900, 800 and 700 at height 700, so each raster is a different size.
        const Raster r = make_raster(2, 1000 - static_cast<int32_t>(i) * 100, 700, i);
        const auto size = static_cast<uint32_t>(r.bytes.size());
        // The scalars follow DrawMemImage's order: format, x, y, width, height, the two
        // resolutions and the byte count.
        const uint32_t scalars[] = {
            2,   0,   0,   static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height),
            dpi, dpi, size};
        std::vector<uint8_t> frame;
        // encode gets the byte count but no data. The raster bytes are appended to the frame by
        // hand, so the frame can be sent in pieces without a second copy.
        ASSERT_TRUE(wire::encode(wire::Kind::DrawMemImage, scalars, 8, nullptr, size, frame));
        frame.insert(frame.end(), r.bytes.begin(), r.bytes.end());
        send_pieces(frame);
        const uint32_t line[] = {1, 2, 3, 4, 0, 255};
        // frame is reused for the small DrawLine frame between rasters.
        ASSERT_TRUE(wire::encode(wire::Kind::DrawLine, line, 6, nullptr, 0, frame));
        send_pieces(frame);
        // The shape count reaching i + 1 means the DrawLine after raster i has been taken, and
        // then the newest picture must be that raster.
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
        // 320 × 320 is 102400 bytes. At most ten fit in 1 MiB (10 × 102400 = 1024000 ≤ 1048576),
        // so at least ten are dropped.
        ASSERT_EQ(send(e, make_raster(2, 320, 320, i)), 0); // 100 KiB each
    }
    json status = viewer.wait_for([](const json &s) {
        return s["sessions"].size() == 1 && s["sessions"][0]["pictures"] == 20;
    });
    // Every raster is either still listed or counted as dropped, and the newest one must be kept.
    EXPECT_EQ(status["dropped_pictures"].get<size_t>() + status["pictures"].size(), 20u);
    EXPECT_LE(status["history_bytes"].get<size_t>(), 1u << 20);
    EXPECT_EQ(status["pictures"].back()["checksum"],
              checksum_hex(make_raster(2, 320, 320, 19).bytes));
    // An unknown command still returns 0 at the client; the viewer only counts it.
    EXPECT_EQ(ExecuteCommand(e, "no such command"), 0);
    EXPECT_EQ(ExecuteCommand(e, "clear"), 0);
    // 0xE9 alone is not valid UTF-8. The viewer is expected to store the replacement character
    // U+FFFD (EF BF BD) in its place.
    EXPECT_EQ(ExecuteCommand(e, "title caf\xe9"),
              0); // not UTF-8: /status must still answer
    status = viewer.wait_for([](const json &s) {
        return s["unknown_commands"] == 1 && s["pictures"].empty() &&
               s["sessions"][0]["title"] != "";
    });
    EXPECT_EQ(status["sessions"][0]["title"], "caf\xef\xbf\xbd");
    EXPECT_EQ(status["pictures"].size(), 0u);
    // clear empties the history, so the bytes it holds go to 0 too.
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
    // The seventh raster gets no label command and must list an empty label, so a label is not
    // carried over to later rasters.
    for (uint32_t i = 0; i < 7; ++i) {
        if (labels[i].first[0] != '\0') {
            ASSERT_EQ(ExecuteCommand(e, (std::string("label ") + labels[i].first).c_str()), 0);
        }
        ASSERT_EQ(send(e, make_raster(2, 4, 4, i)), 0);
        // Even i adds a DrawRect: 0, 2, 4 and 6 give four more items, eleven in all with the seven
        // pictures.
        if (i % 2 == 0) {
            ASSERT_EQ(DrawRect(e, 0, 0, 2, 2, 0, 0xFF, 0), 0); // calls that join the frame
        }
    }
    ASSERT_EQ(DestroyEngine(e), 0);
    viewer.wait_for([](const json &s) { return s["pictures"].size() == 7 && !s["sessions"][0]["open"]; });
    const json all = json::parse(viewer.get("/timeline?after=0"));
    std::vector<std::string> listed;
    for (const json &item : all["items"]) {
        // Picture items are marked "p", and their label is at index 5.
        if (item[0] == "p") {
            listed.push_back(item[5]);
        }
    }
    ASSERT_EQ(listed.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(listed[i], labels[i].second) << i;
    }
    ASSERT_EQ(all["items"].size(), 11u);
    // The timeline is read newest first, piece items at a time. Each request asks for items before
    // the oldest of the last answer, and each answer is put in front of what has been gathered.
    // With a piece of 1 that takes eleven requests and a twelfth that comes back empty.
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
            // item[1] is the position that after= and before= compare against.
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

} // namespace
