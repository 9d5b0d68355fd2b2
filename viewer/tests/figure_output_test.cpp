// What the viewer shows of a fixed mixed stream (rasters, every shape kind,
// labels, titles, a refused call, an unknown command, a clear), pinned byte
// for byte: the SVG and the page's JSON of every figure, and /status. The
// stream goes through the framing loop and the apply path as pbview takes it,
// so a change to how calls are received or kept shows here as a diff.
//
// PB_UPDATE_GOLDEN=1 rewrites the file instead of comparing; read the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/history/store.h"
#include "server/ingest/message_reader.h"
#include "server/ingest/ingest.h"
#include "server/render/figure_json.h"
#include "server/render/status_json.h"
#include "server/render/svg.h"
#include "wire/calls.h"
#include "wire/protocol.h"

namespace {

using wire::Kind;

uint32_t u(int32_t v)
{
    return static_cast<uint32_t>(v);
}

struct Stream {
    std::vector<uint8_t> bytes;

    void add(Kind kind, const std::vector<uint32_t> &scalars, const char *text = nullptr,
             const std::vector<uint8_t> &array = {})
    {
        std::vector<uint8_t> head;
        ASSERT_TRUE(wire::encode(kind, scalars.data(), scalars.size(), text, array.size(), head));
        bytes.insert(bytes.end(), head.begin(), head.end());
        bytes.insert(bytes.end(), array.begin(), array.end());
    }
    void ints(Kind kind, const std::vector<int32_t> &values, std::vector<uint32_t> scalars)
    {
        std::vector<uint8_t> array;
        for (const int32_t v : values) {
            for (int shift = 0; shift < 32; shift += 8) {
                array.push_back(static_cast<uint8_t>(u(v) >> shift));
            }
        }
        scalars.insert(scalars.begin(),
                       static_cast<uint32_t>(values.size() / wire::ints_per_item(kind)));
        add(kind, scalars, nullptr, array);
    }
    void raster(int32_t format, int32_t width, int32_t height, uint8_t seed)
    {
        const size_t size = static_cast<size_t>(wire::row_bytes(format, width)) *
                            static_cast<size_t>(height);
        std::vector<uint8_t> pixels(size);
        for (size_t i = 0; i < size; ++i) {
            pixels[i] = static_cast<uint8_t>(seed + 37 * i);
        }
        float dpi = 97.0f;
        uint32_t dpi_bits = 0;
        std::memcpy(&dpi_bits, &dpi, sizeof dpi_bits);
        add(Kind::DrawMemImage,
            {u(format), 3, 4, u(width), u(height), dpi_bits, dpi_bits, static_cast<uint32_t>(size)},
            nullptr, pixels);
    }
    void command(const char *text) { add(Kind::ExecuteCommand, {}, text); }
    // One of every shape kind, shifted by d.
    void shapes(int32_t d)
    {
        add(Kind::DrawLine, {u(d), u(d + 1), u(d + 40), u(d + 20), 1, 0x0000ffu});
        add(Kind::DrawLine, {u(-d), u(-5), u(7), u(9), 3, 0x123456u});
        ints(Kind::DrawLines, {d, 0, d + 5, 5, d + 10, 0, d + 15, 5}, {2, 0x00ff00u});
        ints(Kind::DrawLines2, {0, d, 10, d, 5, d + 3, 5, d + 8}, {1, 0xff0000u});
        add(Kind::DrawRect, {u(d), u(d), u(d + 30), u(d + 12), 0, 0x808080u, 0});
        add(Kind::DrawRect, {u(d + 30), u(d + 12), u(d), u(d), 1, 0x010203u, 0xa0b0c0u});
        ints(Kind::DrawRects, {1, 2, 3, 4, d + 10, d + 10, d, d}, {1, 0xffffffu, 0x00ffffu});
        add(Kind::DrawCircle, {u(d + 50), u(d + 50), 8, 2, 0xff00ffu});
        add(Kind::DrawCircle, {u(d), 0, u(-4), 0, 0x00aa00u});
        add(Kind::DrawPoint, {u(d + 2), u(d + 3), 0x0000aau});
        ints(Kind::DrawPoints, {d, d, d + 1, d + 2, -3, 7}, {0xaa0000u});
        add(Kind::DrawString, {u(d), u(d + 60), 0x333333u}, "x<y & \"z\" > 'w'");
        add(Kind::DrawString, {u(d + 1), u(d + 70), 0x444444u}, "bad \xff\xfe utf-8 \xc3\xa9");
        add(Kind::DrawString, {0, 0, 0}, "");
        add(Kind::DrawFileImage, {u(d + 5), u(d + 6)}, "C:\\img\\a&b.bmp");
    }
};

Stream mixed_stream()
{
    Stream s;
    s.command("title The <golden> run");
    s.command("label calls before any raster");
    s.shapes(0);
    s.raster(2, 5, 3, 1); // grey, rows padded to 8
    s.shapes(100);
    s.command("label the bit raster");
    s.raster(1, 13, 2, 9);
    s.command("no such command");
    // A DrawLines whose count says more points than its array holds: refused.
    s.add(Kind::DrawLines, {5, 1, 0}, nullptr, std::vector<uint8_t>(8));
    s.shapes(-20);
    s.raster(2, 4, 4, 200);
    s.command("label a lone frame"); // names nothing: a raster came before
    s.add(Kind::DrawPoint, {1, 1, 0});
    return s;
}

// Drives a stream through the framing loop and the apply path of a session,
// as a connection's thread does.
void take(server::Store &store, uint64_t session, const Stream &stream, int64_t time_ms)
{
    size_t at = 0;
    server::ReceiveBudget budget(SIZE_MAX);
    server::Ingest ingest(store);
    ingest.start(session);
    // Pieces of 1000 bytes: messages cut at every place between reads.
    server::MessageReader reader(budget, ingest.flushing(server::memory_reader(
                                           stream.bytes.data(), stream.bytes.size(), at, 1000)));
    while (reader.next(server::MessageReader::no_deadline) == server::MessageReader::message) {
        wire::Message message;
        ASSERT_EQ(wire::decode(reader.body(), reader.size(), message), nullptr);
        (void)ingest.take(message, reader.landing(), time_ms++);
        reader.settle();
    }
    ingest.flush();
    EXPECT_EQ(at, stream.bytes.size());
}

// Everything shown, as one text: /status, then each figure's JSON and SVG.
// Left out: the run id (random), the history's byte count (what the history
// estimates its memory to be) and the version (how many times it changed,
// which says nothing of what it holds).
std::string shown(server::Store &store)
{
    auto status = nlohmann::json::parse(server::status_json(store.status(SIZE_MAX)));
    status.erase("run");
    status.erase("history_bytes");
    status.erase("version");
    std::string out = "status " + status.dump(1) + "\n";
    for (const auto &figure : status["figures"]) {
        const uint64_t id = figure["id"].get<uint64_t>();
        const server::FigureSnapshot snapshot = store.figure(id);
        out += "figure " + std::to_string(id) + " json " + server::figure_json(id, snapshot) +
               "\n";
        out += "figure " + std::to_string(id) + " svg\n" + server::render_svg(snapshot);
        const auto cached = server::figure_svg(store, id);
        EXPECT_TRUE(cached != nullptr && *cached == server::render_svg(snapshot));
    }
    return out;
}

TEST(FigureOutput, AMixedStreamShowsAsPinned)
{
    server::Store store(size_t{64} << 20);
    const uint64_t first = store.open_session("golden", "127.0.0.1:1", 3, 300, 1000);
    const uint64_t second = store.open_session("other", "127.0.0.1:2", 0, 0, 2000);
    take(store, first, mixed_stream(), 5000);
    Stream other;
    other.shapes(7);
    other.command("clear"); // its own items only
    other.shapes(9);
    take(store, second, other, 9000);
    store.close_session(second);

    const std::string path = std::string(PB_GOLDEN_DIR) + "/figure_output.txt";
    const std::string now = shown(store);
    if (const char *update = std::getenv("PB_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        std::ofstream(path, std::ios::binary) << now;
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream pinned;
    pinned << in.rdbuf();
    EXPECT_EQ(now, pinned.str());
}

// Arrays and texts of every size, kept among many small ones (so that they
// fall at the ends of arena blocks and past them), come back as sent.
TEST(FigureOutput, ArraysAndTextsComeBackAsSent)
{
    const size_t counts[] = {0, 1, 2, 511, 512, 513, 1500, 4096, 100000, 300001};
    Stream stream;
    std::vector<std::vector<int32_t>> sent;
    for (const size_t points : counts) {
        std::vector<int32_t> values(2 * points);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<int32_t>(i * 2654435761u) ^ static_cast<int32_t>(points);
        }
        stream.ints(Kind::DrawPoints, values, {7});
        sent.push_back(std::move(values));
        stream.add(Kind::DrawString, {1, 2, 3}, std::string(points % 3000, 'a').c_str());
    }
    server::Store store(size_t{1} << 30);
    const uint64_t session = store.open_session("sizes", "127.0.0.1:1", 0, 0, 1000);
    take(store, session, stream, 5000);
    const server::FigureSnapshot figure = store.figure(1);
    ASSERT_EQ(figure.count, 2 * sent.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        const wire::Ints coords = figure[2 * k].coords();
        ASSERT_EQ(coords.count, sent[k].size()) << k;
        for (size_t i = 0; i < coords.count; ++i) {
            ASSERT_EQ(coords[i], sent[k][i]) << k << " " << i;
        }
        EXPECT_TRUE(figure[2 * k].text().empty());
        EXPECT_EQ(figure[2 * k + 1].text(), std::string(counts[k] % 3000, 'a')) << k;
    }
}

// A figure keeps max_shapes_per_figure shapes, whichever run the limit falls
// in; the rest are counted, and every call counts among the session's.
TEST(FigureOutput, AFigureStopsAtItsLimitAndCountsTheRest)
{
    Stream stream;
    const size_t sent = server::max_shapes_per_figure + 12345;
    for (size_t i = 0; i < sent; ++i) {
        stream.add(Kind::DrawPoint, {static_cast<uint32_t>(i), 0, 0});
    }
    server::Store store(size_t{1} << 30);
    const uint64_t session = store.open_session("many", "127.0.0.1:1", 0, 0, 1000);
    take(store, session, stream, 5000);
    const server::FigureSnapshot figure = store.figure(1);
    ASSERT_EQ(figure.count, server::max_shapes_per_figure);
    for (const size_t i : {size_t{0}, size_t{15}, size_t{16}, size_t{65535},
                           server::max_shapes_per_figure - 1}) {
        EXPECT_EQ(std::get<wire::Point>(figure[i].call()).x, static_cast<int32_t>(i));
    }
    const server::StatusSnapshot status = store.status(SIZE_MAX);
    EXPECT_EQ(status.sessions.at(0).shapes, sent);
    EXPECT_EQ(status.counters[static_cast<size_t>(server::Counter::dropped_shapes)], 12345u);
}

} // namespace
