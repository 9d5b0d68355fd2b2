// No exception crosses an entry: every allocation on each entry's path is made
// to fail in turn (failing_allocator.h), into a live pbview and into a
// recording. The call then returns DG_CLIENT_NO_MEMORY and is counted by
// dg_client_dropped_calls(), or returns 0 as if nothing had failed, and what
// arrives is exactly the calls that returned 0. Each attempt runs in a child
// process, so that it starts from a client that allocated nothing yet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/dg_client.h"
#include "recording/record_format.h"
#include "testing/failing_allocator.h"
#include "testing/viewer_process.h"
#include "tests/client_child.h"

namespace {

using namespace std::chrono_literals;

const std::string long_text(100000, 't'); // past what a message's first buffer holds
const std::string long_title = "title " + long_text;
const int32_t points[] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t pixels[64 * 64] = {};

enum class Kind { create, destroy, draw };

struct Entry {
    const char *name;
    Kind kind;
    std::function<int32_t(int32_t engine)> call;
};

const std::vector<Entry> &entries()
{
    static const std::vector<Entry> all = {
        {"CreateDotGazerEngine", Kind::create, nullptr},
        {"DestroyEngine", Kind::destroy, [](int32_t e) { return DestroyEngine(e); }},
        {"DrawFileImage", Kind::draw,
         [](int32_t e) { return DrawFileImage(e, long_text.c_str(), 1, 2); }},
        {"DrawMemImage", Kind::draw,
         [](int32_t e) { return DrawMemImage(e, 2, 0, 0, 64, 64, 97.0f, 97.0f, pixels, 4096); }},
        {"DrawLine", Kind::draw, [](int32_t e) { return DrawLine(e, 1, 2, 3, 4, 0, 255u); }},
        {"DrawLines", Kind::draw, [](int32_t e) { return DrawLines(e, points, 4, 0, 255u); }},
        {"DrawLines2", Kind::draw, [](int32_t e) { return DrawLines2(e, points, 2, 0, 255u); }},
        {"DrawRect", Kind::draw, [](int32_t e) { return DrawRect(e, 1, 2, 3, 4, 0, 1u, 2u); }},
        {"DrawRects", Kind::draw, [](int32_t e) { return DrawRects(e, points, 2, 0, 1u, 2u); }},
        {"DrawCircle", Kind::draw, [](int32_t e) { return DrawCircle(e, 5, 5, 3, 0, 255u); }},
        {"DrawPoint", Kind::draw, [](int32_t e) { return DrawPoint(e, 1, 2, 255u); }},
        {"DrawPoints", Kind::draw, [](int32_t e) { return DrawPoints(e, points, 4, 255u); }},
        {"DrawString", Kind::draw,
         [](int32_t e) { return DrawString(e, 1, 2, long_text.c_str(), 255u); }},
        {"ExecuteCommand", Kind::draw,
         [](int32_t e) { return ExecuteCommand(e, long_title.c_str()); }},
    };
    return all;
}

struct Attempt {
    int32_t result = -1;
    bool failed = false;      // the chosen allocation came
    uint64_t counted = 0;     // what dg_client_dropped_calls() grew by
    int delivered_calls = 0;  // calls that returned 0, the attempt's and one after
};

// In the child: opens an engine, makes allocation `index` of the entry's call
// fail, then calls once more normally.
int attempt(const Entry &entry, uint64_t index, uint16_t port, const std::string &client_name,
            const std::string &result)
{
    int32_t engine = 0;
    const std::string long_name = client_name + std::string(200, 'n');
    if (entry.kind != Kind::create &&
        CreateDotGazerEngine("127.0.0.1", port, client_name.c_str(), &engine) != 0) {
        return 10;
    }
    const uint64_t before = dg_client_dropped_calls();
    failing_allocator::fail_at(index);
    const int32_t code = entry.kind == Kind::create
                             ? CreateDotGazerEngine("127.0.0.1", port, long_name.c_str(), &engine)
                             : entry.call(engine);
    const bool failed = failing_allocator::failed();
    failing_allocator::off();
    const uint64_t counted = dg_client_dropped_calls() - before;
    int delivered = code == 0 && entry.kind == Kind::draw ? 1 : 0;
    if (entry.kind == Kind::draw) {
        delivered += entry.call(engine) == 0 ? 1 : 0;
    }
    if (entry.kind != Kind::destroy && DestroyEngine(engine) != 0) {
        return 11;
    }
    FILE *out = std::fopen(result.c_str(), "w");
    std::fprintf(out, "%d %d %llu %d\n", code, failed ? 1 : 0,
                 static_cast<unsigned long long>(counted), delivered);
    std::fclose(out);
    return 0;
}

Attempt read_attempt(const std::string &path)
{
    Attempt a;
    int failed = 0;
    unsigned long long counted = 0;
    FILE *in = std::fopen(path.c_str(), "r");
    if (in == nullptr || std::fscanf(in, "%d %d %llu %d", &a.result, &failed, &counted,
                                     &a.delivered_calls) != 4) {
        ADD_FAILURE() << "no result from the child";
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    a.failed = failed != 0;
    a.counted = counted;
    return a;
}

// Drawing calls per client name in a pbview log ("N Kind(...)" lines; each
// session's hello names it).
std::map<std::string, int> calls_per_client(const std::string &log)
{
    std::map<std::string, std::string> client_of_session;
    std::map<std::string, int> calls;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string session = line.substr(0, line.find(' '));
        const std::string call = line.substr(session.size() + 1);
        if (call.rfind("CreateDotGazerEngine(", 0) == 0) {
            const size_t start = call.find('"') + 1;
            client_of_session[session] = call.substr(start, call.find('"', start) - start);
        } else if (call != "DestroyEngine()") {
            ++calls[client_of_session[session]];
        }
    }
    return calls;
}

// Message records in a recording written by the client.
int recorded_calls(const std::string &path)
{
    const std::string bytes = read_file(path);
    recording::RecordReader reader(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    recording::Record record;
    int messages = 0;
    recording::RecordReader::Read read;
    while ((read = reader.next(record)) == recording::RecordReader::Read::record) {
        messages += record.type == recording::RecordType::message ? 1 : 0;
    }
    EXPECT_EQ(read, recording::RecordReader::Read::end) << path << ": " << reader.error();
    return messages;
}

TEST(ClientMemory, EveryAllocationOnEachEntrysPathFailsIntoACodeAndACount)
{
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "DG_CLIENT_RECORD" : "live");
        const std::string dir = temp_dir();
        ViewerProcess viewer({"--log", dir + "/calls.log"});
        ASSERT_TRUE(viewer.running());
        std::map<std::string, int> expected; // calls delivered, per child
        for (const Entry &entry : entries()) {
            SCOPED_TRACE(entry.name);
            bool any_failed = false;
            for (uint64_t index = 0; index < 64; ++index) {
                SCOPED_TRACE("allocation " + std::to_string(index));
                const std::string name = std::string(entry.name) + "-" + std::to_string(index);
                const std::string result = dir + "/" + name + ".result";
                const std::string record = dir + "/" + name + ".pbrec";
                const int status = run_in_child(
                    [&] {
                        if (recording) {
                            setenv("DG_CLIENT_RECORD", record.c_str(), 1);
                        }
                        return attempt(entry, index, viewer.port(), name, result);
                    },
                    20s);
                ASSERT_EQ(status, 0) << "the child crashed or an exception left an entry";
                const Attempt a = read_attempt(result);
                if (a.result == DG_CLIENT_NO_MEMORY) {
                    EXPECT_TRUE(a.failed);
                    EXPECT_EQ(a.counted, 1u);
                } else {
                    EXPECT_EQ(a.result, 0) << "a failed allocation is a failed call or none";
                    EXPECT_EQ(a.counted, 0u);
                }
                if (recording) {
                    EXPECT_EQ(recorded_calls(record), a.delivered_calls);
                } else if (a.delivered_calls > 0) {
                    expected[name] = a.delivered_calls;
                }
                if (!a.failed) {
                    break; // the call makes fewer allocations than index
                }
                any_failed = true;
            }
            // A call that allocates nothing (a line into a batch made for it)
            // has nothing to fail; every entry that reaches the network or
            // the file does the first time.
            if (entry.kind == Kind::create || entry.name == std::string("DrawString")) {
                EXPECT_TRUE(any_failed);
            }
        }
        if (!recording) {
            // Every session ended with its goodbye: the log is complete.
            viewer.wait_for([](const nlohmann::json &s) {
                for (const auto &session : s["sessions"]) {
                    if (session["open"]) {
                        return false;
                    }
                }
                return true;
            });
            std::map<std::string, int> got = calls_per_client(read_file(dir + "/calls.log"));
            got.erase(""); // none
            for (auto it = got.begin(); it != got.end();) {
                it = it->second == 0 ? got.erase(it) : std::next(it);
            }
            EXPECT_EQ(got, expected);
        }
        std::system(("rm -rf " + dir).c_str());
    }
}

} // namespace
