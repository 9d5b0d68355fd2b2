// What pbview's receiving side costs per call, alone: a stream of messages held
// in memory goes through the framing loop and into the history, as a
// connection's thread takes it, with no socket, no page and no other thread.
// Reported as lines (DrawLine calls) a second on one core, for:
//   Lines     100,000 DrawLine calls;
//   ShowFunc  what ShowFunc sends for 32,767 samples: a message, its base line,
//             then 32,766 connected one-pixel segments;
//   Mixed     lines among rasters, labels, rectangles, polylines, points and
//             texts (every call counted in calls/s).
// PerMessage is the loop message by message (each decoded, checked and
// applied alone, under the history's lock); Bulk is the connection's loop as
// pbview runs it now; Runs is Bulk fed the same calls as a client sends them
// from wire version 5 on, lines in a row made into runs (wire/line_runs.h).
// Built against a tree without the bulk loop (its Bulk and Runs rows and
// their includes taken out), this file runs PerMessage alone: that is how
// the figures before it are taken.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/history/store.h"
#include "server/ingest/apply.h"
#include "server/ingest/message_reader.h"
#include "server/ingest/ingest.h"
#include "wire/line_runs.h"
#include "wire/protocol.h"

namespace {

using wire::Kind;

struct Stream {
    std::vector<uint8_t> bytes;
    size_t calls = 0;
    size_t lines = 0;

    void add(Kind kind, std::vector<uint32_t> scalars, const char *text = nullptr,
             const std::vector<uint8_t> &array = {})
    {
        std::vector<uint8_t> head;
        (void)wire::encode(kind, scalars.data(), scalars.size(), text, array.size(), head);
        bytes.insert(bytes.end(), head.begin(), head.end());
        bytes.insert(bytes.end(), array.begin(), array.end());
        ++calls;
        lines += kind == Kind::DrawLine ? 1 : 0;
    }
    void line(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
    {
        const auto message = wire::scalar_message(Kind::DrawLine, x1, y1, x2, y2, int32_t{1},
                                              uint32_t{0xff});
        const auto *p = reinterpret_cast<const uint8_t *>(message.words);
        bytes.insert(bytes.end(), p, p + sizeof message.words);
        ++calls;
        ++lines;
    }
    void ints(Kind kind, const std::vector<int32_t> &values, std::vector<uint32_t> scalars)
    {
        std::vector<uint8_t> array(values.size() * 4);
        std::memcpy(array.data(), values.data(), array.size()); // little-endian here
        scalars.insert(scalars.begin(),
                       static_cast<uint32_t>(values.size() / wire::ints_per_item(kind)));
        add(kind, std::move(scalars), nullptr, array);
    }
};

Stream lines_stream()
{
    Stream s;
    s.add(Kind::ExecuteCommand, {}, "clear"); // what the last run drew goes
    for (int32_t i = 0; i < 100000; ++i) {
        s.line(i % 1000, i / 1000, i % 1000 + 1, i / 1000 + (i & 7));
    }
    return s;
}

Stream showfunc_stream()
{
    Stream s;
    s.add(Kind::ExecuteCommand, {}, "clear");
    constexpr int32_t samples = 32767, top = 10, left = 10, height = 200;
    s.add(Kind::DrawRect, {left, top, left + samples, top + height, 0, 0x808080u, 0x808080u});
    s.line(left, top + height, left + samples, top + height);
    int32_t y = top + height;
    for (int32_t i = 1; i < samples; ++i) {
        const int32_t next_y = top + height - (i * 7919) % height;
        s.line(left + i - 1, y, left + i, next_y);
        y = next_y;
    }
    return s;
}

Stream mixed_stream()
{
    Stream s;
    const std::vector<uint8_t> pixels(16 * 16, 0x80);
    uint32_t dpi = 0;
    const float dpi_value = 97.0f;
    std::memcpy(&dpi, &dpi_value, sizeof dpi);
    std::vector<int32_t> polyline, points;
    for (int32_t i = 0; i < 64; ++i) {
        polyline.insert(polyline.end(), {i, i * i % 97});
        points.insert(points.end(), {i * 3, i % 11});
    }
    s.add(Kind::ExecuteCommand, {}, "clear");
    for (int32_t round = 0; s.lines < 100000; ++round) {
        s.add(Kind::ExecuteCommand, {}, "label a step");
        s.add(Kind::DrawMemImage, {2, 0, 0, 16, 16, dpi, dpi, 256}, nullptr, pixels);
        for (int32_t i = 0; i < 200; ++i) {
            s.line(i, round, i + 3, round + i % 5);
        }
        for (int32_t i = 0; i < 10; ++i) {
            s.add(Kind::DrawRect, {1, 2, 30u + static_cast<uint32_t>(i), 40, 1, 0xffu, 0xff00u});
        }
        s.ints(Kind::DrawLines, polyline, {1, 0xff0000u});
        s.ints(Kind::DrawPoints, points, {0x00ff00u});
        s.add(Kind::DrawString, {5, 5, 0}, "step 12: 3 candidates");
    }
    return s;
}

// Hands the stream over in pieces of a client's batch, as a socket would.
server::MessageReader::ReadSome from(const Stream &stream, size_t &at)
{
    return [&stream, &at](uint8_t *to, size_t room, server::MessageReader::Time) {
        const size_t step =
            std::min({room, stream.bytes.size() - at, server::MessageReader::staging_size});
        std::memcpy(to, stream.bytes.data() + at, step);
        at += step;
        return static_cast<long>(step);
    };
}

// The body of the message just read.
const uint8_t *body_of(server::MessageReader &reader)
{
    return reader.body();
}

server::MessageBuffer &landing_of(server::MessageReader &reader)
{
    return reader.landing();
}

// Message by message: each decoded, checked and applied on its own.
void per_message(server::Store &store, uint64_t session, const Stream &stream)
{
    size_t at = 0;
    server::ReceiveBudget budget(SIZE_MAX);
    server::MessageReader reader(budget, from(stream, at));
    wire::Message message;
    while (reader.next(server::MessageReader::no_deadline) == server::MessageReader::message) {
        if (wire::decode(body_of(reader), reader.size(), message) != nullptr) {
            return;
        }
        (void)server::apply_message(store, session, message, landing_of(reader), 1000);
        reader.settle();
    }
}

// The connection's loop as pbview runs it (listener.cpp), its socket aside:
// vector calls kept in runs, each run before the reader reads again.
void bulk(server::Store &store, uint64_t session, const Stream &stream)
{
    size_t at = 0;
    server::ReceiveBudget budget(SIZE_MAX);
    server::Ingest ingest(store);
    ingest.start(session);
    server::MessageReader reader(budget, ingest.flushing(from(stream, at)));
    wire::Message message;
    while (reader.next(server::MessageReader::no_deadline) == server::MessageReader::message) {
        if (wire::decode(reader.body(), reader.size(), message) != nullptr) {
            return;
        }
        (void)ingest.take(message, reader.landing(), 1000);
        reader.settle();
    }
    ingest.flush();
}

// One viewer that runs on (pbview's history limit), one session, the
// stream again and again: as in a viewer that has run a while, the memory of
// what left the history is there for what comes next.
template <typename Loop>
void run(benchmark::State &state, const Stream &stream, Loop loop)
{
    server::Store store(size_t{256} << 20);
    const uint64_t session = store.open_session("bench", "127.0.0.1:1", 0, 0, 1000);
    for (auto _ : state) {
        loop(store, session, stream);
    }
    const auto n = static_cast<double>(state.iterations());
    const server::StatusSnapshot status = store.status(0);
    if (status.sessions.at(0).shapes < static_cast<uint64_t>(n) * stream.lines ||
        status.counters[static_cast<size_t>(server::Counter::dropped_shapes)] != 0) {
        state.SkipWithError("calls were lost");
    }
    state.counters["lines/s"] = benchmark::Counter(n * static_cast<double>(stream.lines),
                                                   benchmark::Counter::kIsRate);
    state.counters["calls/s"] = benchmark::Counter(n * static_cast<double>(stream.calls),
                                                   benchmark::Counter::kIsRate);
}

// The same calls, lines in a row made into runs, as a client's batches are.
Stream runs_of(const Stream &plain)
{
    Stream s = plain;
    const size_t size = wire::compact_lines(plain.bytes.data(), plain.bytes.size(), s.bytes.data());
    s.bytes.resize(size != 0 ? size : plain.bytes.size());
    return s;
}

const Stream &lines()
{
    static const Stream s = lines_stream();
    return s;
}
const Stream &showfunc()
{
    static const Stream s = showfunc_stream();
    return s;
}
const Stream &mixed()
{
    static const Stream s = mixed_stream();
    return s;
}

void BM_PerMessage_Lines(benchmark::State &state)
{
    run(state, lines(), per_message);
}
void BM_PerMessage_ShowFunc(benchmark::State &state)
{
    run(state, showfunc(), per_message);
}
void BM_PerMessage_Mixed(benchmark::State &state)
{
    run(state, mixed(), per_message);
}
BENCHMARK(BM_PerMessage_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerMessage_ShowFunc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerMessage_Mixed)->Unit(benchmark::kMillisecond);

void BM_Bulk_Lines(benchmark::State &state)
{
    run(state, lines(), bulk);
}
void BM_Bulk_ShowFunc(benchmark::State &state)
{
    run(state, showfunc(), bulk);
}
void BM_Bulk_Mixed(benchmark::State &state)
{
    run(state, mixed(), bulk);
}
BENCHMARK(BM_Bulk_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_ShowFunc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_Mixed)->Unit(benchmark::kMillisecond);

void BM_Runs_Lines(benchmark::State &state)
{
    static const Stream s = runs_of(lines());
    run(state, s, bulk);
}
void BM_Runs_ShowFunc(benchmark::State &state)
{
    static const Stream s = runs_of(showfunc());
    run(state, s, bulk);
}
void BM_Runs_Mixed(benchmark::State &state)
{
    static const Stream s = runs_of(mixed());
    run(state, s, bulk);
}
BENCHMARK(BM_Runs_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runs_ShowFunc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runs_Mixed)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
