// The shared-memory ring by itself (wire/ring.h): a stream of bytes goes
// through it unchanged across the wrap, a writer and a reader on two threads
// (run under ThreadSanitizer too), and positions the other side could have
// scribbled make a broken stream rather than a read or a write out of place.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "wire/ring.h"

namespace {

struct Region {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[wire::ring_region_size]()};
    wire::RingHeader *header = wire::start_ring(bytes.get());
    uint8_t *data() { return bytes.get() + wire::ring_data_offset; }
};

uint8_t pattern(uint64_t i)
{
    return static_cast<uint8_t>(i * 131 + (i >> 11));
}

TEST(RingStream, BytesComeOutAsTheyWentInAcrossTheWrap)
{
    Region region;
    wire::RingWriter writer(region.header, region.data());
    wire::RingReader reader(region.header, region.data());
    // Three times round the ring, in pieces of odd sizes on both sides.
    constexpr uint64_t total = uint64_t{3} * wire::ring_capacity + 12345;
    std::thread producer([&writer] {
        std::vector<uint8_t> piece(70001);
        uint64_t at = 0;
        while (at < total) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
            for (size_t i = 0; i < n; ++i) {
                piece[i] = pattern(at + i);
            }
            size_t done = 0;
            while (done < n) {
                done += writer.write_some(piece.data() + done, n - done);
            }
            at += n;
        }
    });
    std::vector<uint8_t> got(wire::ring_piece + 99);
    uint64_t at = 0;
    uint64_t wrong = 0;
    while (at < total) {
        const long n = reader.read_some(got.data(), got.size());
        ASSERT_GE(n, 0);
        for (long i = 0; i < n; ++i) {
            wrong += got[static_cast<size_t>(i)] != pattern(at + static_cast<uint64_t>(i)) ? 1u : 0u;
        }
        at += static_cast<uint64_t>(n);
    }
    producer.join();
    EXPECT_EQ(at, total);
    EXPECT_EQ(wrong, 0u);
    uint32_t waiting = 1;
    EXPECT_TRUE(reader.readable(waiting));
    EXPECT_EQ(waiting, 0u);
}

TEST(RingStream, FullAndEmptyAreToldAndWaitingIsSaidOnce)
{
    Region region;
    wire::RingWriter writer(region.header, region.data());
    wire::RingReader reader(region.header, region.data());
    EXPECT_TRUE(reader.going_to_sleep()); // empty: sleep
    const std::vector<uint8_t> bytes(wire::ring_piece, 7);
    EXPECT_EQ(writer.write_some(bytes.data(), bytes.size()), bytes.size());
    EXPECT_TRUE(writer.reader_asleep());  // the writer rings once...
    EXPECT_FALSE(writer.reader_asleep()); // ...not twice
    EXPECT_FALSE(reader.going_to_sleep()); // bytes wait: do not sleep
    while (writer.write_some(bytes.data(), bytes.size()) != 0) {
    }
    uint32_t free = 1;
    ASSERT_TRUE(writer.room(free));
    EXPECT_EQ(free, 0u);
    EXPECT_FALSE(writer.wait_for_room()); // still full: wait
    std::vector<uint8_t> out(100);
    EXPECT_EQ(reader.read_some(out.data(), out.size()), 100);
    EXPECT_TRUE(reader.writer_waiting());
    EXPECT_FALSE(reader.writer_waiting());
    EXPECT_EQ(writer.write_some(bytes.data(), bytes.size()), 100u);
}

// What the other process writes into the header cannot move either side
// outside the data: a position past what the ring holds breaks the stream.
TEST(RingStream, PositionsOutOfRangeBreakTheStream)
{
    const struct {
        const char *what;
        uint32_t written, read;
    } cases[] = {
        {"written past the capacity", wire::ring_capacity + 1, 0},
        {"written behind the reader", 0xFFFFFFF0u, 0},
        {"read ahead of the writer", 0, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Region region;
        wire::RingWriter writer(region.header, region.data());
        wire::RingReader reader(region.header, region.data());
        region.header->written.store(c.written);
        region.header->read.store(c.read);
        std::vector<uint8_t> out(64);
        uint32_t n = 0;
        if (c.written != 0) {
            EXPECT_EQ(reader.read_some(out.data(), out.size()), -1);
            EXPECT_FALSE(reader.readable(n));
        } else {
            EXPECT_FALSE(writer.room(n));
            EXPECT_EQ(writer.write_some(out.data(), out.size()), 0u);
        }
    }
}

TEST(RingStream, ARegionThatIsNoRingIsRefused)
{
    Region region;
    EXPECT_NE(wire::ring_at(region.bytes.get(), wire::ring_region_size), nullptr);
    EXPECT_EQ(wire::ring_at(region.bytes.get(), wire::ring_region_size - 1), nullptr);
    region.header->capacity = wire::ring_capacity / 2;
    EXPECT_EQ(wire::ring_at(region.bytes.get(), wire::ring_region_size), nullptr);
}

} // namespace
