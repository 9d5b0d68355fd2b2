// The shared-memory ring: one client's byte stream to the viewer, when both
// run on one machine. The bytes are the wire's messages, exactly as TCP would
// carry them (protocol.h); the ring only replaces the socket's buffer. The
// viewer makes the region (platform/shared_memory.h) and offers it in its
// welcome; the client writes, the viewer reads, and while both are busy
// neither makes a system call.
//
// Waking is left to the TCP connection, which stays open beside the ring: a
// reader that found the ring empty says so (reader_sleeps) and waits on the
// socket, and the writer that then fills it sends one byte there; a writer
// that found the ring full says so (writer_waits) and waits for the viewer's
// next acknowledgement, which the reader then sends at once. Each side says
// it waits, then looks once more, and the other publishes its position,
// then looks whether anyone waits: both with sequentially consistent
// operations, so one of the two always sees the other.
//
// Contract: positions run freely over 32 bits (unsigned, wrapping) and each
// side keeps its own in private, only publishing it, so nothing the other
// process writes into the header can make a side read or write outside the
// data. A reader that sees more written than the ring holds has a broken
// stream (readable() false); a writer that sees more read than written, the
// same (room() false). write_some() and read_some() move what fits, possibly
// nothing, and never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef> // offsetof
#include <cstdint>
#include <cstring>
#include <new>

namespace wire {

constexpr uint32_t ring_magic = 0x676e6952; // "Ring"
// The data's size: a power of two, so a position's place is a mask away.
constexpr uint32_t ring_capacity = uint32_t{8} << 20;
// The header takes the region's first page; the data follows it.
constexpr size_t ring_data_offset = 4096;
constexpr size_t ring_region_size = ring_data_offset + ring_capacity;
// The most either side moves before publishing its position: a large raster
// is then copied in and out at once, on two cores, rather than in turns.
constexpr uint32_t ring_piece = uint32_t{256} << 10;

struct RingHeader {
    uint32_t magic;
    uint32_t capacity;
    // The writer's, and the reader's, each on a cache line of its own.
    alignas(64) std::atomic<uint32_t> written;
    std::atomic<uint32_t> writer_waits;
    alignas(64) std::atomic<uint32_t> read;
    std::atomic<uint32_t> reader_sleeps;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");
// A 32-bit host maps what a 64-bit viewer made: the same places in both.
static_assert(sizeof(std::atomic<uint32_t>) == 4, "a position is 4 bytes");
static_assert(offsetof(RingHeader, written) == 64 && offsetof(RingHeader, read) == 128,
              "the header's layout is the same for every build");
static_assert(sizeof(RingHeader) <= ring_data_offset, "the header fits its page");
static_assert((ring_capacity & (ring_capacity - 1)) == 0, "a power of two");

// How long either side looks again, when the other has not caught up yet,
// before it waits on the socket: a writer that keeps writing is then read
// without a bell, and a reader that keeps reading frees room without an
// acknowledgement.
constexpr auto ring_spin = std::chrono::microseconds(50);

// Asks done() until it holds or ring_spin has passed; its last answer.
template <class Done> bool spin_until(Done done)
{
    const auto until = std::chrono::steady_clock::now() + ring_spin;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        __builtin_ia32_pause(); // every target is x86
    }
    return true;
}

// How many of size bytes move now, when there are there to move into or
// from: ring_piece at most.
inline uint32_t piece(size_t size, uint32_t there)
{
    const uint32_t most = there < ring_piece ? there : ring_piece;
    return size < most ? static_cast<uint32_t>(size) : most;
}

// Of n bytes from position at, those before the data's end; the rest wrap
// to its start.
inline uint32_t before_wrap(uint32_t at, uint32_t n)
{
    const uint32_t to_end = ring_capacity - (at & (ring_capacity - 1));
    return n < to_end ? n : to_end;
}

// A flag the other side set, taken once: true for the one who clears it.
inline bool take_flag(std::atomic<uint32_t> &flag)
{
    return flag.load(std::memory_order_seq_cst) != 0 &&
           flag.exchange(0, std::memory_order_seq_cst) != 0;
}

// Makes the header of a new region (zeroed by the system) of ring_region_size bytes.
inline RingHeader *start_ring(uint8_t *region)
{
    return new (region) RingHeader{ring_magic, ring_capacity, {0}, {0}, {0}, {0}};
}

// The header of a region another process made, or null when it is not a ring
// of this size.
inline RingHeader *ring_at(uint8_t *region, size_t size)
{
    auto *header = reinterpret_cast<RingHeader *>(region);
    if (size < ring_region_size || header->magic != ring_magic ||
        header->capacity != ring_capacity) {
        return nullptr;
    }
    return header;
}

// The client's end.
class RingWriter {
  public:
    RingWriter() = default;
    RingWriter(RingHeader *header, uint8_t *data) : header_(header), data_(data) {}

    bool attached() const { return header_ != nullptr; }

    // Bytes that fit now; false when the reader's position makes no sense.
    bool room(uint32_t &free) const
    {
        const uint32_t used = at_ - header_->read.load(std::memory_order_acquire);
        free = ring_capacity - used;
        return used <= ring_capacity;
    }

    // Copies what fits of size bytes (ring_piece at most) and publishes it;
    // returns the count.
    size_t write_some(const uint8_t *bytes, size_t size)
    {
        uint32_t free = 0;
        if (!room(free)) {
            return 0;
        }
        const uint32_t n = piece(size, free);
        if (n == 0) {
            return 0;
        }
        const uint32_t first = before_wrap(at_, n);
        std::memcpy(data_ + (at_ & (ring_capacity - 1)), bytes, first);
        std::memcpy(data_, bytes + first, n - first);
        at_ += n;
        header_->written.store(at_, std::memory_order_seq_cst);
        return n;
    }

    // After publishing: true when the reader sleeps and must be woken (once).
    bool reader_asleep() const { return take_flag(header_->reader_sleeps); }

    // Before waiting for room: says so, then looks again (true: room came).
    bool wait_for_room()
    {
        header_->writer_waits.store(1, std::memory_order_seq_cst);
        uint32_t free = 0;
        return !room(free) || free != 0;
    }

  private:
    RingHeader *header_ = nullptr;
    uint8_t *data_ = nullptr;
    uint32_t at_ = 0;
};

// The viewer's end.
class RingReader {
  public:
    RingReader() = default;
    RingReader(RingHeader *header, uint8_t *data) : header_(header), data_(data) {}

    bool attached() const { return header_ != nullptr; }

    // Bytes waiting; false when the writer's position makes no sense.
    bool readable(uint32_t &waiting) const
    {
        waiting = header_->written.load(std::memory_order_acquire) - at_;
        return waiting <= ring_capacity;
    }

    // Copies out up to size of the waiting bytes (ring_piece at most) and
    // frees their room; returns the count, or -1 on a broken stream.
    long read_some(uint8_t *out, size_t size)
    {
        uint32_t waiting = 0;
        if (!readable(waiting)) {
            return -1;
        }
        const uint32_t n = piece(size, waiting);
        if (n == 0) {
            return 0;
        }
        const uint32_t first = before_wrap(at_, n);
        std::memcpy(out, data_ + (at_ & (ring_capacity - 1)), first);
        std::memcpy(out + first, data_, n - first);
        at_ += n;
        header_->read.store(at_, std::memory_order_seq_cst);
        return static_cast<long>(n);
    }

    // After freeing room: true when the writer waits for it and must be told (once).
    bool writer_waiting() const { return take_flag(header_->writer_waits); }

    // Before sleeping: says so, then looks again; true when the ring is still
    // empty (sleep), false when bytes came meanwhile or the stream broke.
    bool going_to_sleep()
    {
        header_->reader_sleeps.store(1, std::memory_order_seq_cst);
        uint32_t waiting = 0;
        if (!readable(waiting) || waiting != 0) {
            header_->reader_sleeps.store(0, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

  private:
    RingHeader *header_ = nullptr;
    uint8_t *data_ = nullptr;
    uint32_t at_ = 0;
};

} // namespace wire
