// Runs of lines: a client's batch made into runs says the same calls, in the
// same order, in fewer bytes; a run that reaches the viewer is checked as any
// call is, and kept, as a recording is read back, as the lines it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/history/store.h"
#include "server/ingest/apply.h"
#include "wire/calls.h"
#include "wire/line_runs.h"
#include "wire/protocol.h"

namespace {

using wire::Kind;
using Batch = std::vector<uint8_t>;

// The message's words begin with its length word (described() skips it), so the batch gets a whole
// frame, copied as its bytes lie in memory.
template <size_t N> void append(Batch &b, const wire::ScalarMessage<N> &m)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(m.words);
    b.insert(b.end(), bytes, bytes + sizeof m.words);
}

// Width 0 and colour 255 by default: lines drawn with the defaults share one pen, which the cases
// rely on to make runs.
void line(Batch &b, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width = 0,
          uint32_t color = 255)
{
    append(b, wire::scalar_message(Kind::DrawLine, x1, y1, x2, y2, width, color));
}

// A chain of count lines from (x, y), one pixel right each.
void chain(Batch &b, int32_t x, int32_t y, int count, uint32_t color = 255)
{
    for (int i = 0; i < count; ++i, ++x) {
        // Each line starts where the one before ended, and y goes +5, -2, -2, then repeats:
        // chain(b, 0, 90, 4) draws (0,90)-(1,95), (1,95)-(2,93), (2,93)-(3,91), (3,91)-(4,96).
        const int32_t next_y = y + (i % 3 == 0 ? 5 : -2);
        line(b, x, y, x + 1, next_y, 0, color);
        y = next_y;
    }
}

void rect(Batch &b)
{
    append(b, wire::scalar_message(Kind::DrawRect, 0, 0, 50, 100, 0, 7u, 7u));
}

void point(Batch &b)
{
    append(b, wire::scalar_message(Kind::DrawPoint, 3, 4, 9u));
}

void segments(Batch &b)
{
    // Eight ints, two groups of four, go as the array of a DrawLines2 call. encode() makes only
    // the head, which says 32 array bytes follow, so the ints are appended after it.
    const int32_t quads[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t scalars[] = {2, 0, 255};
    std::vector<uint8_t> head;
    ASSERT_TRUE(wire::encode(Kind::DrawLines2, scalars, 3, nullptr, sizeof quads, head));
    b.insert(b.end(), head.begin(), head.end());
    const auto *bytes = reinterpret_cast<const uint8_t *>(quads);
    b.insert(b.end(), bytes, bytes + sizeof quads);
}

std::string described(const wire::Line &l)
{
    // A run's line is made again into the DrawLine message a lone call would send, then decoded
    // from past its length word. A line inside a run and the same line as a call are then
    // described alike.
    const auto m = wire::scalar_message(Kind::DrawLine, l.x1, l.y1, l.x2, l.y2, l.width, l.color);
    wire::Message call;
    EXPECT_EQ(wire::decode(reinterpret_cast<const uint8_t *>(m.words + 1),
                           sizeof m.words - wire::length_size, call),
              nullptr);
    return wire::describe(call);
}

// The calls a stream of messages stands for, as the viewer logs them (a run
// line by line); the kinds of its messages, and their calls as the client
// counts them in its batch.
std::vector<std::string> calls_of(const Batch &bytes, std::vector<Kind> &kinds,
                                  uint64_t &frame_calls)
{
    std::vector<std::string> calls;
    size_t at = 0;
    // Walks the stream frame by frame. A frame that does not read stops the walk, since its length
    // cannot then be used to find the next.
    while (at < bytes.size()) {
        uint32_t body = 0;
        wire::Message m;
        if (!wire::read_length(bytes.data() + at, body) ||
            wire::decode(bytes.data() + at + wire::length_size, body, m) != nullptr) {
            ADD_FAILURE() << "a malformed message at " << at;
            break;
        }
        EXPECT_EQ(wire::check_arguments(m), nullptr) << wire::describe(m);
        kinds.push_back(m.kind);
        // Counted from the raw frame, as the client counts its batch. A run must count one call
        // per line, and agree with calls_in on the decoded message.
        frame_calls += wire::calls_in_frame(bytes.data() + at);
        if (wire::is_run(m.kind)) {
            // A run is expanded into one DrawLine description per line, so a batch and its runs
            // give lists that compare item by item.
            const wire::LineRun run = wire::to_line_run(m);
            EXPECT_EQ(wire::calls_in(m), run.lines());
            for (size_t i = 0; i < run.lines(); ++i) {
                calls.push_back(described(run[i]));
            }
        } else {
            EXPECT_EQ(wire::calls_in(m), 1u);
            calls.push_back(wire::describe(m));
        }
        at += wire::length_size + body;
    }
    return calls;
}

TEST(LineRuns, BatchesSayTheSameCallsInFewerBytes)
{
    struct Case {
        const char *name;
        std::function<void(Batch &)> draw;
        std::vector<Kind> kinds; // of the messages once made into runs
    };
    // As these cases show, lines of one pen become a line_run when separate and a path_run when
    // each starts where the last ended. A change of width or colour, or any other call between,
    // starts a new run. A line with no partner stays a DrawLine, and a chain of max_run_lines +
    // 100 lines spills into a second path_run.
    const Case cases[] = {
        {"a curve after its frame and baseline",
         [](Batch &b) {
             rect(b);
             // The baseline ends at (50,100) and the chain starts at (0,90), so the baseline joins
             // no run.
             line(b, 0, 100, 50, 100);
             chain(b, 0, 90, 40);
         },
         {Kind::DrawRect, Kind::DrawLine, Kind::path_run}},
        {"separate lines of one pen",
         [](Batch &b) {
             for (int i = 0; i < 5; ++i) {
                 line(b, i, 1, i, 2);
             }
         },
         {Kind::line_run}},
        {"separate lines, then a chain", [](Batch &b) {
             line(b, 0, 0, 9, 9);
             line(b, 5, 5, 0, 3);
             chain(b, 20, 20, 3);
         },
         {Kind::line_run, Kind::path_run}},
        {"the pen changes",
         [](Batch &b) {
             line(b, 0, 0, 1, 1, 1);
             line(b, 2, 2, 3, 3, 1);
             line(b, 0, 0, 1, 1, 2);
             line(b, 2, 2, 3, 3, 2);
             chain(b, 0, 0, 2, 1);
             chain(b, 2, 3, 2, 2); // goes on from the chain before, in another colour
         },
         {Kind::line_run, Kind::line_run, Kind::path_run, Kind::path_run}},
        {"chains broken by other calls",
         [](Batch &b) {
             chain(b, 0, 0, 2);
             point(b);
             // The chain before ends at (2,3) and this one starts there, yet the point between
             // keeps them two runs.
             chain(b, 2, 3, 2);
             segments(b);
             chain(b, 4, 1, 3);
         },
         {Kind::path_run, Kind::DrawPoint, Kind::path_run, Kind::DrawLines2, Kind::path_run}},
        {"lines alone stay calls",
         [](Batch &b) {
             line(b, 0, 0, 1, 1);
             segments(b);
             line(b, 0, 0, 1, 1);
             // Width 3 against the 0 of the line before: two pens, so neither line has a partner.
             line(b, 0, 0, 1, 1, 3);
             point(b);
         },
         {Kind::DrawLine, Kind::DrawLines2, Kind::DrawLine, Kind::DrawLine, Kind::DrawPoint}},
        {"a chain longer than a run",
         [](Batch &b) { chain(b, 0, 0, static_cast<int>(wire::max_run_lines) + 100); },
         {Kind::path_run, Kind::path_run}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Batch batch;
        c.draw(batch);
        std::vector<Kind> plain_kinds;
        uint64_t plain_calls = 0;
        const std::vector<std::string> calls = calls_of(batch, plain_kinds, plain_calls);

        // The output buffer is as large as the batch. compact_lines returns the bytes it wrote, or
        // 0 when it made no run.
        Batch runs(batch.size());
        const size_t made = wire::compact_lines(batch.data(), batch.size(), runs.data());
        const bool any_run =
            std::find_if(c.kinds.begin(), c.kinds.end(), wire::is_run) != c.kinds.end();
        if (!any_run) { // nothing to make: the batch goes as it is
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(plain_kinds, c.kinds);
            continue;
        }
        // Runs must shrink the batch and keep every call, in order, with the same arguments.
        // Counted frame by frame, they must come to as many calls as the plain batch held.
        EXPECT_LT(made, batch.size());
        runs.resize(made);
        std::vector<Kind> kinds;
        uint64_t run_calls = 0;
        EXPECT_EQ(calls_of(runs, kinds, run_calls), calls);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(run_calls, calls.size());
    }
}

// The records a stream's messages leave in a fresh history, each applied as a
// recording is read back (apply_message).
std::vector<std::vector<uint32_t>> kept(const Batch &bytes)
{
    // A 64 MiB history with one session. The same MessageBuffer is handed to apply_message for
    // every message of the stream.
    server::Store store(size_t{64} << 20);
    const uint64_t session = store.open_session("runs", "127.0.0.1:1");
    server::MessageBuffer buffer;
    for (size_t at = 0; at < bytes.size();) {
        uint32_t body = 0;
        wire::Message m;
        EXPECT_TRUE(wire::read_length(bytes.data() + at, body));
        EXPECT_EQ(wire::decode(bytes.data() + at + wire::length_size, body, m), nullptr);
        EXPECT_EQ(server::apply_message(store, session, m, buffer).what, server::Applied::kept);
        at += wire::length_size + body;
    }
    const server::StatusSnapshot status = store.status(SIZE_MAX);
    // All the stream's shapes must land in one figure. That figure is flattened into one record
    // per shape: its kind, its scalar count, then its scalars.
    EXPECT_EQ(status.figures.size(), 1u);
    const server::FigureSnapshot figure = store.figure(status.figures.at(0).id);
    std::vector<std::vector<uint32_t>> records;
    for (size_t i = 0; i < figure.count; ++i) {
        const server::Shape &shape = figure[i];
        records.push_back({static_cast<uint32_t>(shape.kind), shape.scalar_count});
        records.back().insert(records.back().end(), shape.scalars,
                              shape.scalars + shape.scalar_count);
    }
    return records;
}

// A recording that holds runs shows what the calls they stand for show.
TEST(LineRuns, RunsAreKeptAsTheLinesTheyStandFor)
{
    Batch batch;
    rect(batch);
    line(batch, 0, 100, 50, 100);
    chain(batch, 0, 90, 30);
    for (int i = 0; i < 20; ++i) {
        line(batch, i, 1, i, 2, 1, 0xFF00u);
    }
    Batch runs(batch.size());
    runs.resize(wire::compact_lines(batch.data(), batch.size(), runs.data()));
    ASSERT_FALSE(runs.empty());
    const auto lines = kept(batch);
    // One rect, one baseline, 30 chain lines and 20 separate lines make 52 shapes, so each line
    // inside a run is kept as its own shape.
    EXPECT_EQ(lines.size(), 1u + 1 + 30 + 20);
    EXPECT_EQ(kept(runs), lines);
}

TEST(LineRuns, RunsAreCheckedAsCallsAre)
{
    // Zeroed bytes enough for the largest array tried, (max_run_lines + 2) × 16. The lambda sets
    // the count in scalars[0] and the array's size.
    const std::vector<uint8_t> bytes(size_t{16} * (wire::max_run_lines + 2));
    const auto run = [&](Kind kind, uint32_t count, size_t array_bytes) {
        wire::Message m;
        m.kind = kind;
        m.scalars[0] = count;
        m.scalar_count = 3;
        m.blob = bytes.data();
        m.blob_size = array_bytes;
        return wire::check_arguments(m);
    };
    // A line_run counts lines of 16 bytes and holds 1 to max_run_lines. A path_run counts points
    // of 8 bytes, where n points make n - 1 lines, so it holds 2 to max_run_lines + 1.
    const uint32_t most = wire::max_run_lines;
    EXPECT_EQ(run(Kind::line_run, 1, 16), nullptr);
    EXPECT_EQ(run(Kind::line_run, most, 16 * size_t{most}), nullptr);
    EXPECT_EQ(run(Kind::path_run, 2, 16), nullptr);
    EXPECT_EQ(run(Kind::path_run, most + 1, 8 * size_t{most + 1}), nullptr);
    EXPECT_STREQ(run(Kind::line_run, 0, 0), "a run without lines");
    EXPECT_STREQ(run(Kind::path_run, 1, 8), "a run without lines");
    EXPECT_STREQ(run(Kind::line_run, most + 1, 16 * size_t{most + 1}),
                 "a run of more lines than a run may hold");
    EXPECT_STREQ(run(Kind::path_run, most + 2, 8 * size_t{most + 2}),
                 "a run of more lines than a run may hold");
    // Two lines need 32 bytes; 16 were given.
    EXPECT_STREQ(run(Kind::line_run, 2, 16), "array length differs from its count or size");
    // 0x80000000 read as a signed count is negative.
    EXPECT_STREQ(run(Kind::path_run, 0x80000000u, 0), "negative count or size");
}

} // namespace
