#include "client/sending.h"

#include <cstring>
#include <mutex> // std::lock_guard

#include "client/engine_table.h"
#include "client/writer.h"
#include "wire/calls.h"
#include "wire/line_runs.h"

namespace client {
namespace {

// Takes the whole acknowledgements in bytes; false on anything else.
bool take_acks(Engine &e, const uint8_t *bytes, size_t size, size_t &used)
{
    constexpr size_t frame_size = wire::length_size + wire::ack_body_size;
    for (used = 0; size - used >= frame_size; used += frame_size) {
        uint32_t body_size = 0;
        wire::Message m;
        if (!wire::read_length(bytes + used, body_size) || body_size != wire::ack_body_size ||
            wire::decode(bytes + used + wire::length_size, body_size, m) != nullptr ||
            m.kind != wire::Kind::ack) {
            return false;
        }
        const wire::Ack ack = wire::to_ack(m);
        if (ack.calls > e.issued_calls || ack.calls < e.acked_calls) {
            return false;
        }
        e.acked_calls = ack.calls;
        e.acked_bytes = ack.bytes;
    }
    return true;
}

// A writer that waits for room on the socket looks at the ring again this
// often.
constexpr int ring_wait_slice_ms = 10;

// True once the ring has room (or its positions broke), looking for
// wire::ring_spin at most.
bool room_soon(const wire::RingWriter &w)
{
    return wire::spin_until([&w] {
        uint32_t free = 0;
        return !w.room(free) || free != 0;
    });
}

// Wakes a viewer that sleeps on an empty ring: one byte on the socket.
bool ring_bell(Engine &e)
{
    const uint8_t bell = 0;
    const platform::Chunk chunk{&bell, 1};
    return transport().send(e.socket, &chunk, 1, send_timeout_ms, nullptr);
}

// Writes every chunk into the ring, as send() would into the socket: false
// once the viewer closed, broke the ring, or freed no room for
// send_timeout_ms. Progress as a send's: in_call while bytes may be
// published but not yet counted.
bool write_to_ring(Engine &e, const platform::Chunk *chunks, size_t count)
{
    wire::RingWriter &w = e.ring.writer;
    int64_t moved_ms = platform::now_ms();
    for (size_t i = 0; i < count; ++i) {
        const auto *bytes = static_cast<const uint8_t *>(chunks[i].data);
        size_t left = chunks[i].size;
        while (left != 0) {
            e.progress.in_call.store(true);
            const size_t n = w.write_some(bytes, left);
            e.progress.sent.fetch_add(n);
            e.progress.in_call.store(false);
            if (n != 0) {
                bytes += n;
                left -= n;
                moved_ms = platform::now_ms();
                if (w.reader_asleep() && !ring_bell(e)) {
                    return false;
                }
                continue;
            }
            uint32_t free = 0;
            if (!w.room(free)) {
                return false; // the viewer's position makes no sense
            }
            if (room_soon(w) || w.wait_for_room()) {
                continue;
            }
            if (platform::now_ms() - moved_ms >= send_timeout_ms ||
                !hear_viewer(e, ring_wait_slice_ms)) {
                return false;
            }
        }
    }
    return true;
}

// Two lines or more: worth a look for runs.
bool may_hold_runs(const platform::Chunk &batch)
{
    return batch.size >= 2 * sizeof(wire::ScalarMessage<6>);
}

// Outside the buffer lock, before anything of the batch is sent: its runs of
// lines made into run messages, which go out in its place when shorter. A
// thread stopped in here leaves the batch to be sent as it was
// (take_send_lock()).
void compact(Engine &e)
{
    const platform::Chunk batch = e.out[0];
    const auto *bytes = static_cast<const uint8_t *>(batch.data);
    e.runs.clear();
    const bool made = e.runs.append_with(batch.size, [&](uint8_t *at) {
        return wire::compact_lines(bytes, batch.size, at);
    });
    if (made && e.runs.size() != 0) { // runs made: shorter, by compact_lines()'s contract
        e.out[0] = {e.runs.data(), e.runs.size()};
        e.issued_bytes -= batch.size - e.runs.size();
    }
    e.stream.store(Stream::writing);
}

} // namespace

void close_connection(Engine &e, bool unloading)
{
    transport().close(e.socket, unloading);
    e.socket = no_connection;
    e.ring.close();
}

void start_counting(Engine &e)
{
    e.issued_calls = 0;
    e.issued_bytes = 0;
    e.acked_calls = 0;
    e.acked_bytes = 0;
    e.heard_size = 0;
    e.awaiting_ack.store(false, std::memory_order_relaxed);
}

bool hear_viewer(Engine &e, int wait_ms)
{
    const Transport &t = transport();
    // Most often nothing, told by one look; else one read takes it all.
    uint8_t bytes[32 * sizeof e.heard];
    while (wait_ms != 0 || t.has_news(e.socket)) {
        std::memcpy(bytes, e.heard, e.heard_size);
        const long got =
            t.receive_some(e.socket, bytes + e.heard_size, sizeof bytes - e.heard_size, wait_ms);
        wait_ms = 0;
        if (got == platform::receive_timed_out) {
            break;
        }
        if (got <= 0) {
            return false; // closed, or reset
        }
        const size_t size = e.heard_size + static_cast<size_t>(got);
        size_t used = 0;
        if (!take_acks(e, bytes, size, used)) {
            return false;
        }
        e.heard_size = size - used;
        std::memcpy(e.heard, bytes + used, e.heard_size);
        if (size < sizeof bytes) {
            break;
        }
    }
    e.awaiting_ack.store(e.acked_calls < e.issued_calls, std::memory_order_relaxed);
    return true;
}

void mark_dead(Engine &e)
{
    // What the viewer said before it went is still there to read.
    (void)hear_viewer(e);
    // Part of a message may have gone out: the stream cannot be resumed.
    close_connection(e, false);
    e.next_attempt_ms = platform::now_ms() + e.backoff_ms;
    const uint64_t calls = e.issued_calls - e.acked_calls;
    const uint64_t bytes = e.issued_bytes > e.acked_bytes ? e.issued_bytes - e.acked_bytes : 0;
    start_counting(e);
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    count_lost(e, calls + e.pending_calls, bytes + e.pending().size());
    e.pending().clear();
    e.pending_calls = 0;
    e.link = Link::down;
    notify_writer(); // the background thread reconnects
}

uint64_t calls_not_taken(const Engine &e, uint64_t &bytes)
{
    const size_t taken = e.progress.sent.load();
    uint64_t total = 0;
    for (size_t i = 0; i < e.out_count; ++i) {
        total += e.out[i].size;
    }
    bytes = total > taken ? total - taken : 0;
    // out[0] is the batch, message after message (a run of lines many calls);
    // the chunks after it, one call.
    const auto *frames = static_cast<const uint8_t *>(e.out[0].data);
    uint64_t calls = e.out_calls;
    size_t end = 0;
    while (end + wire::length_size <= e.out[0].size) {
        const uint8_t *frame = frames + end;
        uint32_t length = 0;
        std::memcpy(&length, frame, sizeof length); // little-endian, as the wire
        end += wire::length_size + length;
        if (end > taken) {
            break;
        }
        calls -= wire::calls_in_frame(frame);
    }
    return e.out_count > 1 && total <= taken ? calls - 1 : calls;
}

void settle(Engine &e, int timeout_ms)
{
    int64_t give_up = platform::now_ms() + timeout_ms;
    while (e.acked_calls < e.issued_calls) {
        const uint64_t before = e.acked_calls;
        const int64_t left = give_up - platform::now_ms();
        if (left <= 0 || !hear_viewer(e, static_cast<int>(left))) {
            break;
        }
        if (e.acked_calls > before) {
            give_up = platform::now_ms() + timeout_ms;
        }
    }
    if (e.acked_calls < e.issued_calls) {
        const uint64_t calls = e.issued_calls - e.acked_calls;
        const uint64_t bytes = e.issued_bytes > e.acked_bytes ? e.issued_bytes - e.acked_bytes : 0;
        start_counting(e);
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        count_lost(e, calls, bytes);
    }
}

bool write_out(Engine &e)
{
    platform::Chunk rest[3];
    size_t count = 0;
    size_t skip = e.progress.sent.load();
    for (size_t i = 0; i < e.out_count; ++i) {
        const platform::Chunk &chunk = e.out[i];
        if (skip >= chunk.size) {
            skip -= chunk.size;
            continue;
        }
        rest[count++] = {static_cast<const uint8_t *>(chunk.data) + skip, chunk.size - skip};
        skip = 0;
    }
    // A viewer that closed is found before writing: bytes written now would
    // be lost without an error.
    const Transport &t = transport();
    const bool sent =
        count == 0 ||
        (hear_viewer(e) && (e.ring.up() ? write_to_ring(e, rest, count)
                                        : t.send(e.socket, rest, count, send_timeout_ms,
                                                 &e.progress)));
    if (!sent) {
        e.stream.store(Stream::broken);
        mark_dead(e);
    }
    e.stream.store(Stream::whole);
    return sent;
}

bool flush(Engine &e, const platform::Chunk *extra, size_t extra_count)
{
    uint64_t extra_bytes = 0;
    for (size_t i = 0; i < extra_count; ++i) {
        extra_bytes += extra[i].size;
    }
    {
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        if (e.link != Link::up) {
            if (extra_count != 0) {
                count_lost(e, 1, extra_bytes);
            }
            return false;
        }
        // Said first: a thread stopped from here to writing leaves the batches
        // for the exit to put back as they were (take_buffer_lock()); nothing
        // of them has gone out.
        e.stream.store(Stream::swapping);
        const uint8_t from = e.filling.load(std::memory_order_relaxed);
        e.swap_from = from;
        e.swap_calls = e.pending_calls;
        e.swap_extra = extra_count != 0;
        // Empty but for a writer stopped at process end after its batch went.
        e.batches[1 - from].clear();
        e.filling.store(static_cast<uint8_t>(1 - from)); // the calls' batch is now sending()
        const uint64_t calls = e.swap_calls + (extra_count != 0 ? 1 : 0);
        e.pending_calls = 0;
        e.out[0] = {e.sending().data(), e.sending().size()};
        e.out_count = 1;
        for (size_t i = 0; i < extra_count && e.out_count < 3; ++i) {
            e.out[e.out_count++] = extra[i];
        }
        e.out_calls = calls;
        e.progress.sent.store(0);
        e.looked_size = 0;
        // From here the batch is only in out: said before the buffer lock goes.
        e.stream.store(may_hold_runs(e.out[0]) ? Stream::compacting : Stream::writing);
        e.issued_calls += calls;
        e.issued_bytes += e.sending().size() + extra_bytes;
    }
    if (e.stream.load() == Stream::compacting) {
        compact(e);
    }
    const bool sent = write_out(e);
    e.sending().clear();
    if (sent && e.out_calls != 0) {
        e.awaiting_ack.store(true, std::memory_order_relaxed);
    }
    return sent;
}

} // namespace client
