// Recordings and labels: the reader against sound, truncated and corrupt
// files; a live run recorded and reopened with the same /status; a viewer
// killed in the middle of a raster; two recordings compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/dg_client.h"
#include "recording/record.h"
#include "testing/viewer_process.h"
#include "wire/protocol.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/pbview_record_XXXXXX";
        path = ::mkdtemp(name) != nullptr ? name : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a command; its exit code and what it printed (stdout and stderr).
int run(const std::string &command, std::string &output)
{
    output.clear();
    std::FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    char chunk[4096];
    size_t got = 0;
    while (pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pbview_program()
{
    const char *program = std::getenv("PBVIEW");
    return program != nullptr ? program : "pbview";
}

std::vector<uint8_t> message(wire::Kind kind, std::vector<uint32_t> scalars, const char *text,
                             const std::vector<uint8_t> &blob = {})
{
    std::vector<uint8_t> frame;
    EXPECT_TRUE(wire::encode(kind, scalars.data(), scalars.size(), text, blob.size(), frame));
    frame.insert(frame.end(), blob.begin(), blob.end());
    return frame;
}

// The wire body of a frame (past its length), as a recording holds it.
std::vector<uint8_t> body(const std::vector<uint8_t> &frame)
{
    return {frame.begin() + wire::length_size, frame.end()};
}

std::vector<uint8_t> grey(int32_t width, int32_t height, uint8_t seed)
{
    const size_t stride = static_cast<size_t>(wire::row_bytes(2, width));
    std::vector<uint8_t> bytes(stride * static_cast<size_t>(height));
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

std::vector<uint8_t> raster_frame(int32_t width, int32_t height, uint8_t seed)
{
    const std::vector<uint8_t> pixels = grey(width, height, seed);
    uint32_t dpi = 0;
    const float f = 97.0f;
    std::memcpy(&dpi, &f, sizeof dpi);
    return message(wire::Kind::DrawMemImage,
                   {2, 0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height), dpi,
                    dpi, static_cast<uint32_t>(pixels.size())},
                   nullptr, pixels);
}

// A small sound recording: one session, a label, a raster, a line, its end.
std::string sample_recording(const std::string &dir)
{
    const std::string path = dir + "/sample.pbrec";
    recording::RecordWriter writer;
    EXPECT_EQ(writer.open(path), 0);
    writer.session_open(1, 1000, "client", "127.0.0.1:5", 7, 700);
    const auto label = body(message(wire::Kind::ExecuteCommand, {}, "label first"));
    writer.message(1, 2000, label.data(), label.size());
    const auto raster = body(raster_frame(5, 3, 9));
    writer.message(1, 3000, raster.data(), raster.size());
    const auto line = body(message(wire::Kind::DrawLine, {1, 2, 3, 4, 0, 255}, nullptr));
    writer.message(1, 4000, line.data(), line.size());
    writer.session_close(1, 5000);
    EXPECT_FALSE(writer.failed());
    return path;
}

using Read = recording::RecordReader::Read;

// Reads all of bytes: how it stopped, the records read, the error text.
Read read_all(const std::string &bytes, size_t &records, std::string &error)
{
    recording::RecordReader reader(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    recording::Record record;
    records = 0;
    Read read;
    while ((read = reader.next(record)) == Read::record) {
        ++records;
    }
    error = reader.error();
    return read;
}

TEST(Recording, ReaderReadsEveryRecordAndNamesTheOffsetOfAnyFault)
{
    const TempDir dir;
    const std::string bytes = slurp(sample_recording(dir.path));
    size_t records = 0;
    std::string error;
    ASSERT_EQ(read_all(bytes, records, error), Read::end) << error;
    EXPECT_EQ(records, 5u);
    {
        recording::RecordReader reader(reinterpret_cast<const uint8_t *>(bytes.data()),
                                       bytes.size());
        recording::Record r;
        ASSERT_EQ(reader.next(r), Read::record);
        EXPECT_EQ(r.type, recording::RecordType::open);
        EXPECT_EQ(r.client, "client");
        EXPECT_EQ(r.peer, "127.0.0.1:5");
        EXPECT_EQ(r.time_us, 1000);
        EXPECT_EQ(r.dropped_calls, 7u);
        EXPECT_EQ(r.dropped_bytes, 700u);
    }

    // Cut anywhere inside the last record: everything before it still reads.
    const size_t last = bytes.size() - recording::record_head; // the session's end
    for (size_t cut = last + 1; cut < bytes.size(); ++cut) {
        EXPECT_EQ(read_all(bytes.substr(0, cut), records, error), Read::truncated) << cut;
        EXPECT_EQ(records, 4u);
        EXPECT_EQ(error.rfind("offset " + std::to_string(last) + ":", 0), 0u) << error;
    }
    // Cut inside the raster's record: the two records before it read.
    const size_t open_size = 4 + 6 + 4 + 11 + 16; // "client", "127.0.0.1:5", dropped counts
    const size_t label_size = 4 + 4 + 11;     // kind, "label first"
    const size_t second = recording::record_file_header + recording::record_head + open_size;
    const size_t raster_at = second + recording::record_head + label_size;
    EXPECT_EQ(read_all(bytes.substr(0, raster_at + 30), records, error), Read::truncated);
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(error.rfind("offset " + std::to_string(raster_at) + ":", 0), 0u) << error;

    struct Fault {
        const char *what;
        size_t at;     // byte changed
        uint8_t value; // its new value
        size_t offset; // named in the error
    };
    const Fault faults[] = {
        {"magic", 1, 'X', 0},
        {"format version", 8, 2, 8},
        {"record type", second + 4, 9, second},
        {"message size past the limit", second + 3, 0xff, second},
        {"message kind", second + recording::record_head, 0x55, second},
        {"client name length", recording::record_file_header + recording::record_head, 0xff,
         recording::record_file_header},
    };
    for (const Fault &f : faults) {
        std::string broken = bytes;
        broken[f.at] = static_cast<char>(f.value);
        EXPECT_EQ(read_all(broken, records, error), Read::corrupt) << f.what;
        EXPECT_EQ(error.rfind("offset " + std::to_string(f.offset) + ":", 0), 0u)
            << f.what << ": " << error;
    }
    // No whole header: no recording at all, which is no success either.
    EXPECT_EQ(read_all("", records, error), Read::corrupt);
    EXPECT_EQ(error, "offset 0: the file is empty: no recording in it");
    EXPECT_EQ(read_all(bytes.substr(0, 12), records, error), Read::corrupt);
    EXPECT_EQ(read_all("GIF89a", records, error), Read::corrupt);
}

TEST(Recording, WriterNeverOverwritesOrAppendsToAnotherRecording)
{
    const TempDir dir;
    const std::string path = sample_recording(dir.path);
    const std::string before = slurp(path);
    recording::RecordWriter writer;
    EXPECT_EQ(writer.open(path), EEXIST);
    EXPECT_EQ(slurp(path), before);
    std::string output;
    EXPECT_EQ(run(pbview_program() + " --port 0 --http-port 0 --record " + path, output), 1);
    EXPECT_NE(output.find("never overwritten"), std::string::npos) << output;
}

int32_t open_engine(const ViewerProcess &viewer, const char *name)
{
    int32_t engine = 0;
    EXPECT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), name, &engine), 0);
    return engine;
}

int32_t draw(int32_t engine, const std::vector<uint8_t> &pixels, int32_t width, int32_t height)
{
    return DrawMemImage(engine, 2, 0, 0, width, height, 97.0f, 97.0f, pixels.data(),
                        static_cast<int32_t>(pixels.size()));
}

// What a recording must reproduce: everything /status says of what was drawn
// (messages refused as they arrived are not recorded).
json drawn(const json &status)
{
    // Whether calls came through the socket or shared memory is the
    // connection's, not the run's: a recording does not keep it.
    json sessions = status["sessions"];
    for (json &session : sessions) {
        session.erase("shared_memory");
    }
    return {{"sessions", sessions},
            {"pictures", status["pictures"]},
            {"figures", status["figures"]},
            {"unknown_commands", status["unknown_commands"]}};
}

TEST(Recording, LabelsNameFramesAndAReopenedRecordingShowsTheSameRun)
{
    const TempDir dir;
    const std::string path = dir.path + "/run.pbrec";
    json live;
    std::vector<std::string> overlays;
    {
        ViewerProcess viewer({"--record", path});
        ASSERT_TRUE(viewer.running());
        const int32_t a = open_engine(viewer, "decoder");
        const int32_t b = open_engine(viewer, "plotter");
        EXPECT_EQ(ExecuteCommand(a, "label input"), 0);
        EXPECT_EQ(draw(a, grey(40, 30, 1), 40, 30), 0);
        EXPECT_EQ(DrawRect(a, 1, 2, 30, 20, 0, 0xFF, 0), 0);
        viewer.wait_for([](const json &s) { return s["figures"].size() == 1; }); // in this order
        EXPECT_EQ(ExecuteCommand(b, "label curve only"), 0);
        EXPECT_EQ(DrawLine(b, 0, 0, 9, 9, 0, 0xFF00), 0);
        viewer.wait_for([](const json &s) { return s["figures"].size() == 2; });
        EXPECT_EQ(ExecuteCommand(a, "label pass 3"), 0);
        EXPECT_EQ(draw(a, grey(300, 300, 2), 300, 300), 0);
        EXPECT_EQ(draw(a, grey(7, 7, 3), 7, 7), 0); // unlabelled: a label names one frame
        EXPECT_EQ(DrawCircle(a, 3, 3, 2, 1, 0xFFFFFF), 0);
        const uint8_t short_raster[4] = {};
        EXPECT_EQ(DrawMemImage(a, 2, 0, 0, 10, 10, 97.0f, 97.0f, short_raster, 4), 0);
        EXPECT_EQ(ExecuteCommand(a, "title reopened"), 0);
        EXPECT_EQ(DestroyEngine(a), 0);
        EXPECT_EQ(DestroyEngine(b), 0);
        live = viewer.wait_for([](const json &s) {
            return s["sessions"].size() == 2 && !s["sessions"][0]["open"] &&
                   !s["sessions"][1]["open"];
        });
        ASSERT_EQ(live["pictures"].size(), 3u);
        EXPECT_EQ(live["pictures"][0]["label"], "input");
        EXPECT_EQ(live["pictures"][1]["label"], "pass 3");
        EXPECT_EQ(live["pictures"][2]["label"], "");
        ASSERT_EQ(live["figures"].size(), 3u);
        EXPECT_EQ(live["figures"][1]["label"], "curve only"); // a frame of calls alone
        EXPECT_EQ(live["figures"][0]["label"], "");           // part of "input"'s frame
        EXPECT_EQ(live["rejected_messages"], 1);
        for (const json &f : live["figures"]) {
            overlays.push_back(viewer.get("/figure/" + std::to_string(f["id"].get<int>()) +
                                          ".json"));
        }
        // The timeline lists only what came after a point, and names the labels.
        const json tail = json::parse(viewer.get("/timeline?after=" +
                                                 std::to_string(live["pictures"][1]["seq"].get<int>())));
        ASSERT_EQ(tail["items"].size(), 2u);
        EXPECT_EQ(tail["items"][0][0], "p");
        EXPECT_EQ(tail["items"][0][2], live["pictures"][2]["id"]);
        EXPECT_EQ(tail["items"][1][0], "f");
        EXPECT_EQ(tail["run"], live["run"]);
        EXPECT_EQ(viewer.stop(SIGTERM), 0);
    }
    ViewerProcess reopened({"--open", path});
    ASSERT_TRUE(reopened.running());
    EXPECT_EQ(reopened.port(), 0); // no engine: read-only
    const json again = reopened.status();
    EXPECT_EQ(drawn(again), drawn(live));
    for (size_t i = 0; i < overlays.size(); ++i) {
        EXPECT_EQ(reopened.get("/figure/" + std::to_string(again["figures"][i]["id"].get<int>()) +
                               ".json"),
                  overlays[i]);
    }
    const std::vector<uint8_t> pass3 = grey(300, 300, 2);
    EXPECT_EQ(reopened.get("/picture/2.raw"), std::string(pass3.begin(), pass3.end()));
}

std::vector<std::string> folders(const std::string &dir)
{
    std::vector<std::string> out;
    std::string listing;
    run("ls -1 " + dir, listing);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(Recording, OutGetsAFolderPerRunNamedByLabelWithFiguresAndIndex)
{
    const TempDir dir;
    const std::string out = dir.path + "/out", path = dir.path + "/run.pbrec";
    for (int run_number = 0; run_number < 2; ++run_number) {
        ViewerProcess viewer(run_number == 0 ? std::vector<std::string>{"--out", out, "--record", path}
                                             : std::vector<std::string>{"--out", out});
        ASSERT_TRUE(viewer.running());
        const int32_t e = open_engine(viewer, "out");
        EXPECT_EQ(ExecuteCommand(e, "label pass 3/7"), 0);
        EXPECT_EQ(draw(e, grey(6, 4, 1), 6, 4), 0);
        EXPECT_EQ(DrawLine(e, 0, 0, 5, 3, 0, 0xFF), 0);
        EXPECT_EQ(draw(e, grey(6, 4, 2), 6, 4), 0);
        EXPECT_EQ(DestroyEngine(e), 0);
        viewer.wait_for([](const json &s) { return !s["sessions"].empty() && !s["sessions"][0]["open"]; });
        EXPECT_EQ(viewer.stop(SIGTERM), 0);
    }
    // Two runs, two folders: the second wrote over nothing of the first.
    const auto runs = folders(out);
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string &name : runs) {
        const std::string folder = out + "/" + name;
        EXPECT_EQ(folders(folder),
                  (std::vector<std::string>{"1-pass_3_7.png", "2.png", "figure-1.svg", "index.json"}))
            << folder;
        const json index = json::parse(slurp(folder + "/index.json"));
        ASSERT_EQ(index["pictures"].size(), 2u);
        EXPECT_EQ(index["pictures"][0]["label"], "pass 3/7");
        EXPECT_EQ(index["pictures"][0]["file"], "1-pass_3_7.png");
        EXPECT_EQ(index["figures"][0]["picture"], 1);
        EXPECT_NE(slurp(folder + "/figure-1.svg").find("<path"), std::string::npos);
    }
    // A recording exported without serving: the same files.
    std::string output;
    EXPECT_EQ(run(pbview_program() + " --open " + path + " --out " + dir.path + "/export", output), 0)
        << output;
    const auto exported = folders(dir.path + "/export");
    ASSERT_EQ(exported.size(), 1u);
    const std::string first = out + "/" + runs[0], again = dir.path + "/export/" + exported[0];
    EXPECT_EQ(folders(again), folders(first));
    EXPECT_EQ(slurp(again + "/1-pass_3_7.png"), slurp(first + "/1-pass_3_7.png"));
    EXPECT_EQ(slurp(again + "/figure-1.svg"), slurp(first + "/figure-1.svg"));
}

// The example host with DG_CLIENT_RECORD and no viewer: its recording opens
// with every picture byte for byte as a viewer received them live.
TEST(Recording, ClientRecordsWithoutAViewerEveryPictureByteExact)
{
    const char *host = std::getenv("TRACE_HOST");
    const char *client_dir = std::getenv("CLIENT_DIR");
    ASSERT_TRUE(host != nullptr && client_dir != nullptr) << "TRACE_HOST and CLIENT_DIR";
    const TempDir dir;
    const std::string path = dir.path + "/ci.pbrec";
    std::string output;
    const std::string run_host = std::string("LD_LIBRARY_PATH=") + client_dir + " " + host;
    json live;
    std::vector<std::string> live_pixels;
    {
        ViewerProcess viewer;
        ASSERT_TRUE(viewer.running());
        ASSERT_EQ(run("DG_CLIENT_PORT=" + std::to_string(viewer.port()) + " " + run_host, output), 0)
            << output;
        live = viewer.wait_for([](const json &s) {
            return !s["sessions"].empty() && !s["sessions"][0]["open"];
        });
        for (const json &p : live["pictures"]) {
            live_pixels.push_back(viewer.get("/picture/" + std::to_string(p["id"].get<int>()) + ".raw"));
        }
    }
    ASSERT_EQ(run("DG_CLIENT_RECORD=" + path + " DG_CLIENT_PORT=1 " + run_host, output), 0) << output;
    ViewerProcess reopened({"--open", path});
    ASSERT_TRUE(reopened.running());
    const json again = reopened.status();
    ASSERT_EQ(again["pictures"].size(), live["pictures"].size());
    ASSERT_FALSE(live_pixels.empty());
    for (size_t i = 0; i < live_pixels.size(); ++i) {
        const json &a = live["pictures"][i], &b = again["pictures"][i];
        for (const char *field : {"checksum", "size", "width", "height", "format", "label"}) {
            EXPECT_EQ(a[field], b[field]) << field << " of picture " << i;
        }
        EXPECT_EQ(reopened.get("/picture/" + std::to_string(b["id"].get<int>()) + ".raw"),
                  live_pixels[i]);
    }
    ASSERT_EQ(again["figures"].size(), live["figures"].size());
    for (size_t i = 0; i < live["figures"].size(); ++i) {
        EXPECT_EQ(again["figures"][i]["shapes"], live["figures"][i]["shapes"]);
    }
    EXPECT_EQ(again["sessions"][0]["peer"], "DG_CLIENT_RECORD");

    // A second run naming the same file leaves the first recording whole.
    const std::string recorded = slurp(path);
    (void)run("DG_CLIENT_RECORD=" + path + " DG_CLIENT_PORT=1 " + run_host, output);
    EXPECT_EQ(slurp(path), recorded);
    EXPECT_NE(output.find("is not empty"), std::string::npos) << output;
}

// The client host's record mode (client_host.cpp), with DG_CLIENT_RECORD=path:
// its exit code, what it printed, and the figures it gave.
struct Recorded {
    int status = -1;
    std::string output;
    int made = -1;
    int refused = -1;
    unsigned long long dropped = 0;
};

std::string client_host_command(const std::string &path, int lines)
{
    const char *host = std::getenv("CLIENT_HOST");
    return std::string("DG_CLIENT_RECORD=") + path + " " + (host != nullptr ? host : "client_host") +
           " 1 record " + std::to_string(lines);
}

Recorded read_recorded(int status, std::string output)
{
    Recorded r;
    r.status = status;
    r.output = std::move(output);
    const size_t at = r.output.find("made ");
    if (at != std::string::npos) {
        std::sscanf(r.output.c_str() + at, "made %d refused %d dropped %llu", &r.made, &r.refused,
                    &r.dropped);
    }
    return r;
}

// The records of a file: how its reading ended, its sessions, its messages.
Read count_records(const std::string &bytes, std::vector<uint64_t> &sessions, int &messages,
                   std::string &error)
{
    recording::RecordReader reader(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    recording::Record record;
    Read read;
    messages = 0;
    while ((read = reader.next(record)) == Read::record) {
        if (record.type == recording::RecordType::open) {
            sessions.push_back(record.session);
        }
        messages += record.type == recording::RecordType::message ? 1 : 0;
    }
    error = reader.error();
    return read;
}

// A write that fails (the file may not grow past 20,000 bytes) cuts the file
// back to its last whole record and stops the recording, said once with the
// file, the offset and the system's reason; the host goes on, and every call
// from then on is dropped and counted.
TEST(Recording, ClientWriteThatFailsCutsBackToTheLastWholeRecordAndStops)
{
    ASSERT_NE(std::getenv("CLIENT_HOST"), nullptr);
    const TempDir dir;
    const std::string path = dir.path + "/full.pbrec";
    std::string output;
    // SIGXFSZ ignored, as a host that gets EFBIG or ENOSPC rather than dies.
    const int status = run("prlimit --fsize=20000 sh -c \"trap '' XFSZ; exec env " +
                               client_host_command(path, 2000) + "\"",
                           output);
    const Recorded r = read_recorded(status, output);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.made, 2001) << r.output;
    const std::string said = "dg_client: DG_CLIENT_RECORD " + path + ": cannot write at offset ";
    ASSERT_NE(r.output.find(said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(said, r.output.find(said) + 1), std::string::npos) << "said once";
    EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
    const std::string bytes = slurp(path);
    EXPECT_LE(bytes.size(), 20000u);
    std::vector<uint64_t> sessions;
    int messages = 0;
    std::string error;
    EXPECT_EQ(count_records(bytes, sessions, messages, error), Read::end) << error;
    EXPECT_GT(messages, 0);
    EXPECT_LT(messages, r.made);
    // Every call is recorded or counted, and each one counted was refused.
    EXPECT_EQ(static_cast<unsigned long long>(messages) + r.dropped, 2001u) << r.output;
    EXPECT_EQ(static_cast<unsigned long long>(r.refused), r.dropped);
}

// Two hosts naming one file: one records, the other is refused with a message
// and records nothing, so the file holds one writer's sessions. Started
// together, and once with the file emptied under the first writer (the
// moment between its opening and its header), which a check for an empty
// file alone lets a second writer through.
TEST(Recording, ClientFileIsTakenByOneWriterAlone)
{
    ASSERT_NE(std::getenv("CLIENT_HOST"), nullptr);
    const TempDir dir;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = dir.path + "/shared-" + std::to_string(round) + ".pbrec";
        const std::string a = dir.path + "/a", b = dir.path + "/b";
        std::string output;
        ASSERT_EQ(run("sh -c '(" + client_host_command(path, 300) + " > " + a + " 2>&1; echo $? >> " +
                          a + ") & (" + client_host_command(path, 300) + " > " + b +
                          " 2>&1; echo $? >> " + b + ") & wait'",
                      output),
                  0);
        const std::string said[] = {slurp(a), slurp(b)};
        int recorded = 0;
        for (const std::string &one : said) {
            if (one.find("made 301 refused 0 dropped 0") != std::string::npos) {
                ++recorded;
            } else {
                EXPECT_NE(one.find("DG_CLIENT_RECORD " + path + ": cannot record there: "),
                          std::string::npos)
                    << one;
            }
        }
        EXPECT_EQ(recorded, 1) << said[0] << "\n" << said[1];
        std::vector<uint64_t> sessions;
        int messages = 0;
        std::string error;
        EXPECT_EQ(count_records(slurp(path), sessions, messages, error), Read::end) << error;
        EXPECT_EQ(sessions, std::vector<uint64_t>{1});
        EXPECT_EQ(messages, 301);
    }
    // The file emptied while its first writer holds it: the second is refused
    // because the file is taken, not because of what it holds.
    const std::string path = dir.path + "/emptied.pbrec";
    std::thread first([&] {
        std::string ignored;
        (void)run(client_host_command(path, 20000), ignored);
    });
    const auto start = std::chrono::steady_clock::now();
    while (slurp(path).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    std::string second;
    EXPECT_EQ(run(client_host_command(path, 10), second), 3) << second;
    EXPECT_NE(second.find("another process is recording to it"), std::string::npos) << second;
    first.join();
}

// Two pbview --record naming one file: the second is refused with the path
// and why, and the file holds one header and one writer's records. Started
// together, and once with the file emptied under the first writer (the
// moment between its opening and its header), which a check for an empty
// file alone lets a second writer through.
TEST(Recording, ViewerFileIsTakenByOneWriterAlone)
{
    const TempDir dir;
    const std::string record = " --port 0 --http-port 0 --record ";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = dir.path + "/shared-" + std::to_string(round) + ".pbrec";
        const std::string a = dir.path + "/a", b = dir.path + "/b";
        // Each ends by SIGTERM (timeout's 124) unless refused at once.
        const std::string one = "timeout 1.5 " + pbview_program() + record + path;
        std::string output;
        ASSERT_EQ(run("sh -c '(" + one + " > " + a + " 2>&1; echo exit $? >> " + a + ") & (" + one +
                          " > " + b + " 2>&1; echo exit $? >> " + b + ") & wait'",
                      output),
                  0);
        const std::string said = slurp(a) + slurp(b);
        EXPECT_NE(said.find("exit 124"), std::string::npos) << said;
        EXPECT_NE(said.find("exit 1\n"), std::string::npos) << said;
        EXPECT_NE(said.find("cannot record to " + path + ": another process is recording to it"),
                  std::string::npos)
            << said;
        size_t records = 0;
        std::string error;
        EXPECT_EQ(read_all(slurp(path), records, error), Read::end) << error;
        EXPECT_EQ(records, 0u);
    }
    const std::string path = dir.path + "/emptied.pbrec";
    ViewerProcess first({"--record", path});
    ASSERT_TRUE(first.running());
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    std::string output;
    EXPECT_EQ(run("timeout -s KILL 10 " + pbview_program() + record + path, output), 1) << output;
    EXPECT_NE(output.find("cannot record to " + path + ": another process is recording to it"),
              std::string::npos)
        << output;
    // The client's writer is refused too: both take the file the same way.
    EXPECT_EQ(run(client_host_command(path, 10), output), 3) << output;
    EXPECT_NE(output.find("another process is recording to it"), std::string::npos) << output;
    // Let go once its writer ends: a new recording may then be made there.
    EXPECT_EQ(first.stop(SIGTERM), 0);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    ViewerProcess next({"--record", path});
    EXPECT_TRUE(next.running());
}

bool send_all(int fd, const std::vector<uint8_t> &bytes, size_t size)
{
    return ::send(fd, bytes.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

TEST(Recording, ViewerKilledMidRasterLeavesARecordingThatOpens)
{
    const TempDir dir;
    const std::string path = dir.path + "/killed.pbrec";
    json before;
    {
        ViewerProcess viewer({"--record", path});
        ASSERT_TRUE(viewer.running());
        const int fd = raw_session(viewer.port());
        ASSERT_GE(fd, 0);
        const auto label = message(wire::Kind::ExecuteCommand, {}, "label whole");
        const auto whole = raster_frame(1024, 1024, 5);
        ASSERT_TRUE(send_all(fd, label, label.size()));
        ASSERT_TRUE(send_all(fd, whole, whole.size()));
        before = viewer.wait_for([](const json &s) { return s["pictures"].size() == 1; });
        ASSERT_EQ(before["pictures"].size(), 1u);
        // Half of the next raster, then the viewer dies.
        const auto half = raster_frame(1024, 1024, 6);
        ASSERT_TRUE(send_all(fd, half, half.size() / 2));
        std::this_thread::sleep_for(100ms);
        viewer.stop(SIGKILL);
        ::close(fd);
    }
    // And a recording cut inside a record, as a write cut off would leave it.
    const std::string bytes = slurp(path);
    spit(path + ".cut", bytes.substr(0, bytes.size() - 1000));

    ViewerProcess reopened({"--open", path});
    ASSERT_TRUE(reopened.running());
    const json again = reopened.status();
    ASSERT_EQ(again["pictures"].size(), 1u);
    EXPECT_EQ(again["pictures"], before["pictures"]);
    EXPECT_EQ(again["sessions"][0]["open"], true); // it never ended

    std::string output;
    // Served up to the last whole message, saying where it was cut.
    ViewerProcess cut({"--open", path + ".cut"});
    ASSERT_TRUE(cut.running());
    const json cut_status = cut.status();
    EXPECT_EQ(cut_status["pictures"].size(), 0u);
    EXPECT_EQ(cut_status["sessions"].size(), 1u);
    // A corrupt one is refused with the offset, and nothing crashes.
    std::string broken = bytes;
    const auto open_size =
        static_cast<size_t>(static_cast<uint8_t>(bytes[recording::record_file_header]));
    broken[recording::record_file_header + recording::record_head + open_size + 4] = 9; // the label's type
    spit(path + ".bad", broken);
    const std::string open_bad = pbview_program() + " --http-port 0 --open " + path + ".bad";
    EXPECT_EQ(run(open_bad, output), 1);
    EXPECT_NE(output.find("offset "), std::string::npos) << output;
}

// A recording made record by record, for files no writer of ours makes.
struct Crafted {
    std::string bytes;

    Crafted()
    {
        uint8_t header[recording::record_file_header];
        recording::encode_file_header(header);
        bytes.assign(reinterpret_cast<const char *>(header), sizeof header);
    }
    Crafted &record(recording::RecordType type, uint64_t session, const std::string &payload)
    {
        uint8_t head[recording::record_head];
        recording::encode_record_head(head, type, session, 1000, payload.size());
        bytes.append(reinterpret_cast<const char *>(head), sizeof head).append(payload);
        return *this;
    }
    Crafted &open(uint64_t session)
    {
        return record(recording::RecordType::open, session, recording::open_payload("c", "p", 0, 0));
    }
    Crafted &close(uint64_t session) { return record(recording::RecordType::close, session, ""); }
    Crafted &send(uint64_t session, const std::vector<uint8_t> &frame)
    {
        const std::vector<uint8_t> b = body(frame);
        return record(recording::RecordType::message, session, std::string(b.begin(), b.end()));
    }
};

// A raster's frame with any arguments, pixels of pixel_bytes.
std::vector<uint8_t> any_raster(int32_t format, int32_t width, int32_t height, size_t pixel_bytes)
{
    return message(wire::Kind::DrawMemImage,
                   {static_cast<uint32_t>(format), 0, 0, static_cast<uint32_t>(width),
                    static_cast<uint32_t>(height), 0, 0, static_cast<uint32_t>(pixel_bytes)},
                   nullptr, std::vector<uint8_t>(pixel_bytes, 0x55));
}

// --open, --open --out and --compare read a recording through one reader with
// the live viewer's checks: they agree on every file, sound or not, and show
// nothing a live viewer would have refused.
TEST(Recording, OpenOutAndCompareReadWithTheLiveViewersChecks)
{
    const TempDir dir;
    struct Case {
        std::string what;
        std::string bytes;
        int pictures;               // -1: refused, its offset named
        uint64_t rejected_messages; // counted by --open, as live
    };
    std::vector<Case> cases;
    cases.push_back({"rasters the live viewer refuses, and one it keeps",
                     Crafted()
                         .open(1)
                         .send(1, any_raster(2, 1000000, 1000000, 16))
                         .send(1, any_raster(2, -5, 4, 20))
                         .send(1, any_raster(7, 4, 4, 16))
                         .send(1, any_raster(2, 1000001, 1, 1000004)) // wider than PNG holds
                         .send(1, raster_frame(4, 4, 1))
                         .bytes,
                     1, 3});
    const std::string sound = Crafted().open(1).send(1, raster_frame(4, 4, 1)).close(1).bytes;
    cases.push_back({"sound", sound, 1, 0});
    for (size_t at = 24; at < 32; ++at) { // the opening record's session
        std::string flipped = sound;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
        cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, -1, 0});
    }
    cases.push_back({"a message after its session ended",
                     Crafted().open(1).close(1).send(1, raster_frame(4, 4, 1)).bytes, -1, 0});
    cases.push_back({"a session opened twice", Crafted().open(1).open(1).bytes, -1, 0});
    cases.push_back({"empty", "", -1, 0});
    cases.push_back({"cut inside its header", sound.substr(0, 10), -1, 0});
    cases.push_back({"a header and nothing else", Crafted().bytes, 0, 0});
    cases.push_back({"cut inside its last record", sound.substr(0, sound.size() - 3), 1, 0});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = dir.path + "/case" + std::to_string(i) + ".pbrec";
        spit(path, c.bytes);
        std::string output;
        const int compared = run(pbview_program() + " --compare " + path + " " + path, output);
        const int exported = run(pbview_program() + " --open " + path + " --out " + dir.path +
                                     "/out" + std::to_string(i), output);
        if (c.pictures < 0) {
            EXPECT_EQ(compared, 2);
            EXPECT_EQ(exported, 1);
            EXPECT_NE(output.find(path + " is not a sound recording: offset "), std::string::npos)
                << output;
            continue;
        }
        EXPECT_EQ(compared, 0);
        EXPECT_EQ(exported, 0) << output;
        ViewerProcess opened({"--open", path});
        ASSERT_TRUE(opened.running());
        const json status = opened.status();
        EXPECT_EQ(status["pictures"].size(), static_cast<size_t>(c.pictures));
        EXPECT_EQ(status["rejected_messages"], c.rejected_messages);
        run(pbview_program() + " --compare " + path + " " + path, output);
        EXPECT_NE(output.find("0 of " + std::to_string(c.pictures) + " pictures differ"),
                  std::string::npos)
            << output;
    }
    std::string output;
    EXPECT_EQ(run(pbview_program() + " --compare /dev/null /dev/null", output), 2) << output;
}

// A raster of noise, which PNG encodes slowly: a writer falls behind.
std::vector<uint8_t> noise_raster(int32_t side, uint32_t seed)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * static_cast<size_t>(side));
    for (uint8_t &p : pixels) {
        seed = seed * 1103515245u + 12345u;
        p = static_cast<uint8_t>(seed >> 23);
    }
    return message(wire::Kind::DrawMemImage,
                   {2, 0, 0, static_cast<uint32_t>(side), static_cast<uint32_t>(side), 0, 0,
                    static_cast<uint32_t>(pixels.size())},
                   nullptr, pixels);
}

// --open --out is a batch job: it waits for every picture's file rather than
// pushing pictures out of the writer's queue, and exits non-zero, index.json
// saying which and why, when a picture could not be written.
TEST(Recording, OpenOutWritesEveryPictureOrSaysWhichNot)
{
    const TempDir dir;
    Crafted many;
    many.open(1);
    constexpr int pictures = 60; // 15 MiB through a queue of 1 MiB
    for (int i = 0; i < pictures; ++i) {
        many.send(1, noise_raster(512, static_cast<uint32_t>(i)));
    }
    const std::string path = dir.path + "/many.pbrec";
    spit(path, many.bytes);
    std::string output;
    EXPECT_EQ(run(pbview_program() + " --open " + path + " --history-mb 1 --out " + dir.path +
                      "/many",
                  output),
              0)
        << output;
    const std::string folder = run_folder(dir.path + "/many");
    const json index = json::parse(slurp(folder + "/index.json"));
    EXPECT_EQ(index["pictures"].size(), static_cast<size_t>(pictures));
    EXPECT_EQ(index["unwritten"], json::array());
    EXPECT_EQ(folders(folder).size(), static_cast<size_t>(pictures) + 1);

    // A file size limit (EFBIG, its signal ignored) lets the small picture
    // and index.json through, not the noise.
    spit(path, Crafted()
                   .open(1)
                   .send(1, message(wire::Kind::ExecuteCommand, {}, "label noise"))
                   .send(1, noise_raster(256, 7))
                   .send(1, raster_frame(4, 4, 1))
                   .bytes);
    EXPECT_EQ(run("sh -c \"trap '' XFSZ; ulimit -f 16; exec " + pbview_program() + " --open " +
                      path + " --out " + dir.path + "/limited\"",
                  output),
              1);
    EXPECT_NE(output.find("1 of 2 pictures not written"), std::string::npos) << output;
    EXPECT_NE(output.find("File too large"), std::string::npos) << output;
    const json limited = json::parse(slurp(run_folder(dir.path + "/limited") + "/index.json"));
    ASSERT_EQ(limited["pictures"].size(), 1u);
    EXPECT_EQ(limited["pictures"][0]["id"], 2);
    ASSERT_EQ(limited["unwritten"].size(), 1u);
    EXPECT_EQ(limited["unwritten"][0]["id"], 1);
    EXPECT_EQ(limited["unwritten"][0]["label"], "noise");
    EXPECT_NE(limited["unwritten"][0]["error"].get<std::string>().find("File too large"),
              std::string::npos);
}

// Every refusal says what was refused and why: the path or option, and the
// system's reason or the rule it breaks.
TEST(Recording, EveryRefusalSaysWhatAndWhy)
{
    const TempDir dir;
    const std::string folder = dir.path + "/folder", file = dir.path + "/file";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    spit(file, "x");
    const ViewerProcess taken;
    ASSERT_TRUE(taken.running());
    const std::string live = " --port 0 --http-port 0 ";
    struct Case {
        std::string args;
        int exit;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"--open " + folder, 1, {folder, "a directory"}},
        {"--compare " + folder + " " + folder, 2, {folder, "a directory"}},
        {"--log " + folder + live, 1, {folder, "Is a directory"}},
        {"--record " + folder + live, 1, {folder, "Is a directory"}},
        {"--out " + file + "/sub" + live, 1, {file + "/sub", "Not a directory"}},
        {"--port 0 --http-port " + std::to_string(taken.http_port()), 1,
         {std::to_string(taken.http_port()), "Address already in use"}},
        {"--port 70000", 2, {"--port 70000", "0 to 65535"}},
        {"--history-mb 0", 2, {"--history-mb 0"}},
        {"--open " + file + " --record " + file + ".new", 2, {"--open and --record"}},
        {"--colour red", 2, {"unknown option --colour"}},
    };
    for (const Case &c : cases) {
        std::string output;
        EXPECT_EQ(run(pbview_program() + " " + c.args, output), c.exit) << c.args;
        for (const std::string &said : c.said) {
            EXPECT_NE(output.find(said), std::string::npos) << c.args << ": " << output;
        }
    }

    // A recording whose writes start failing (a file size limit, its signal
    // ignored) stops with the path, the offset and the reason.
    const std::string path = dir.path + "/limited.pbrec", errors = dir.path + "/stderr";
    ViewerProcess viewer({"--record", path}, 0,
                         {"/bin/sh", "-c",
                          "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\" 2>" + errors,
                          pbview_program()});
    ASSERT_TRUE(viewer.running());
    const int32_t e = open_engine(viewer, "limited");
    EXPECT_EQ(draw(e, grey(300, 300, 1), 300, 300), 0);
    EXPECT_EQ(DestroyEngine(e), 0);
    viewer.wait_for([](const json &s) { return !s["sessions"].empty() && !s["sessions"][0]["open"]; });
    EXPECT_EQ(viewer.stop(SIGTERM), 0);
    const std::string said = slurp(errors);
    const std::string stopped = "recording to " + path + " stopped: cannot write the record at offset ";
    const size_t at = said.find(stopped);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;
    // The offset named is where the file stops reading: the record cut there.
    const std::string offset = said.substr(at + stopped.size(), said.find(':', at + stopped.size()) -
                                                                    at - stopped.size());
    size_t records = 0;
    std::string error;
    EXPECT_EQ(read_all(slurp(path), records, error), Read::truncated);
    EXPECT_EQ(records, 1u); // the session's opening
    EXPECT_EQ(error.rfind("offset " + offset + ":", 0), 0u) << error << " / " << said;
}

TEST(Recording, CompareListsThePicturesThatDiffer)
{
    const TempDir dir;
    const auto record = [&](const std::string &name, uint8_t third) {
        const std::string path = dir.path + "/" + name;
        recording::RecordWriter writer;
        EXPECT_EQ(writer.open(path), 0);
        writer.session_open(1, 0, "c", "p", 0, 0);
        const std::vector<std::vector<uint8_t>> frames = {
            body(raster_frame(8, 8, 1)),
            body(message(wire::Kind::ExecuteCommand, {}, "label third")),
            body(raster_frame(8, 8, 2)), body(raster_frame(8, 8, third))};
        for (const auto &f : frames) {
            writer.message(1, 0, f.data(), f.size());
        }
        return path;
    };
    const std::string a = record("a.pbrec", 3), same = record("same.pbrec", 3),
                      other = record("other.pbrec", 4);
    std::string output;
    EXPECT_EQ(run(pbview_program() + " --compare " + a + " " + same, output), 0) << output;
    EXPECT_NE(output.find("0 of 3 pictures differ"), std::string::npos) << output;
    EXPECT_EQ(run(pbview_program() + " --compare " + a + " " + other, output), 1) << output;
    EXPECT_NE(output.find("picture 3:"), std::string::npos) << output;
    EXPECT_NE(output.find("1 of 3 pictures differ"), std::string::npos) << output;
    EXPECT_EQ(run(pbview_program() + " --compare " + a + " /nonexistent", output), 2);

    // A label is the client's text: it can neither forge a line of the
    // listing nor reach the terminal.
    const auto labelled = [&](const std::string &name, uint8_t seed) {
        spit(dir.path + "/" + name,
             Crafted()
                 .open(1)
                 .send(1, message(wire::Kind::ExecuteCommand, {},
                                  "label x\n0 of 1 pictures differ\x1b[2J"))
                 .send(1, raster_frame(8, 8, seed))
                 .bytes);
        return dir.path + "/" + name;
    };
    EXPECT_EQ(run(pbview_program() + " --compare " + labelled("l1.pbrec", 1) + " " +
                      labelled("l2.pbrec", 2),
                  output),
              1);
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    EXPECT_EQ(output.find("\n0 of 1"), std::string::npos) << output;
    // (As everywhere, a control character in a label is U+FFFD; a line end,
    // which names may hold, is escaped here.)
    EXPECT_NE(output.find("picture 1 \"x\\x0a0 of 1 pictures differ\xEF\xBF\xBD[2J\""),
              std::string::npos)
        << output;
}

// --open, --open --out and --compare read regular files alone: a pipe (whose
// opening would wait for a writer), a directory or a device is refused at
// once, said with the path and what it is.
TEST(Recording, OnlyARegularFileIsRead)
{
    const TempDir dir;
    const std::string pipe = dir.path + "/pipe", folder = dir.path + "/folder";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string path;
        const char *kind;
    } cases[] = {{pipe, "a pipe"}, {folder, "a directory"}, {"/dev/null", "a device"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Bounded: a reader stuck on the pipe is the fault looked for.
        const std::string bounded = "timeout -s KILL 20 " + pbview_program();
        const std::pair<std::string, int> commands[] = {
            {bounded + " --open " + c.path + " --http-port 0", 1},
            {bounded + " --open " + c.path + " --out " + dir.path + "/out", 1},
            {bounded + " --compare " + c.path + " " + c.path, 2},
        };
        for (const auto &[command, exit] : commands) {
            std::string output;
            EXPECT_EQ(run(command, output), exit) << command << ": " << output;
            EXPECT_NE(output.find(c.path + ": " + c.kind + ", not a recording"), std::string::npos)
                << command << ": " << output;
        }
    }
}

// pbview --open --out started apart, what it says going to a file: for what
// happens to it while it reads.
struct Exporting {
    pid_t pid = -1;
    std::string said;

    Exporting(const std::string &recording, const std::string &out, const std::string &said_path)
        : said(said_path)
    {
        const std::string program = pbview_program();
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(program.c_str(), program.c_str(), "--open", recording.c_str(), "--history-mb",
                    "1", "--out", out.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    // Its exit code (128 + N for signal N), or -1 when it has not ended within
    // limit (it is then killed).
    int wait(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

size_t pngs_in(const std::string &dir)
{
    std::string listing;
    run("{ find " + dir + " -name '*.png' 2>/dev/null; }", listing); // none while dir is not
    return static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n'));
}

// A recording whose export takes a while: pictures of noise, each written
// before the next is read (a queue of 1 MiB). Once the first file is there,
// something happens to the export (act); then it must end within seconds.
struct SlowExport {
    static constexpr int pictures = 120;
    TempDir dir;
    std::string path = dir.path + "/slow.pbrec";
    std::string out = dir.path + "/out";
    int exit = -1;
    std::chrono::milliseconds took{};
    std::string said;

    template <typename Act> explicit SlowExport(Act act)
    {
        Crafted slow;
        slow.open(1);
        for (int i = 0; i < pictures; ++i) {
            slow.send(1, noise_raster(512, static_cast<uint32_t>(i)));
        }
        slow.close(1);
        spit(path, slow.bytes);
        Exporting exporting(path, out, dir.path + "/said");
        const auto start = std::chrono::steady_clock::now();
        while (pngs_in(out) == 0 && std::chrono::steady_clock::now() - start < 20s) {
            std::this_thread::sleep_for(5ms);
        }
        act(exporting.pid, path);
        const auto acted = std::chrono::steady_clock::now();
        exit = exporting.wait(60s);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - acted);
        said = slurp(dir.path + "/said");
    }
};

// SIGTERM or SIGINT while a recording is read stops the reading promptly: the
// pictures read so far get their files and index.json, and pbview says where
// it stopped and exits non-zero, since the export is not whole.
TEST(Recording, EndingSignalStopsTheReadingWithTheFilesFinished)
{
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        SlowExport run([&](pid_t pid, const std::string &) { ::kill(pid, signal_number); });
        EXPECT_EQ(run.exit, 1) << run.said;
        EXPECT_LT(run.took, 5s);
        EXPECT_NE(run.said.find(run.path + ": read up to offset "), std::string::npos) << run.said;
        EXPECT_NE(run.said.find("asked to end"), std::string::npos) << run.said;
        const std::string folder = run_folder(run.out);
        ASSERT_FALSE(folder.empty());
        const json index = json::parse(slurp(folder + "/index.json"));
        EXPECT_EQ(index["pictures"].size(), pngs_in(run.out));
        EXPECT_EQ(index["unwritten"], json::array());
        EXPECT_LT(pngs_in(run.out), static_cast<size_t>(SlowExport::pictures));
    }
}

// A recording cut shorter while it is read (it is read mapped, where the lost
// bytes would raise SIGBUS) ends the reading with the path and the offset,
// and a non-zero exit; what was read before gets its files.
TEST(Recording, RecordingThatShrinksWhileReadIsSaidWithItsOffset)
{
    for (const double kept : {0.5, 0.0}) {
        SCOPED_TRACE(kept);
        SlowExport run([&](pid_t, const std::string &path) {
            struct stat info{};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(static_cast<double>(info.st_size) * kept)), 0);
        });
        EXPECT_EQ(run.exit, 1) << run.said;
        EXPECT_NE(run.said.find("cannot read " + run.path + ": offset "), std::string::npos)
            << run.said;
        EXPECT_NE(run.said.find("shrank while it was read"), std::string::npos) << run.said;
        EXPECT_FALSE(run_folder(run.out).empty());
    }
}

} // namespace
