// An engine: one connection to a viewer, named by a handle, and the buffer of
// calls waiting to be written to it.
//
// Locks: buffer_lock (a spin lock) is held only to append or to swap
// buffers; send_lock orders every write to the connection (a thread that
// holds it may block up to the send deadline). Buffers are swapped only under
// the send lock, so bytes leave in the order the calls took their place.
//
// Nothing is ever freed: PlotBridge calls DestroyEngine from its own unload
// notification, possibly after this library's static destructors ran, and a
// retired engine is reused by a later CreateDotGazerEngine, so a call racing
// with DestroyEngine finds a valid object whose handle no longer matches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/batch.h"
#include "client/ring_link.h"
#include "client/spin_lock.h"
#include "client/transport.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "wire/protocol.h"

namespace client {

constexpr int connect_timeout_ms = 1000;
constexpr int welcome_timeout_ms = 1000;
constexpr int send_timeout_ms = 2000;
constexpr size_t batch_limit = size_t{64} << 10;
constexpr size_t backlog_limit = size_t{8} << 20;
// Arrays at least this large skip the buffer, as rasters do.
constexpr size_t direct_from = size_t{16} << 10;
constexpr int first_backoff_ms = 250;
constexpr int last_backoff_ms = 4000;

enum class Link : uint8_t {
    up,        // connected and welcomed
    down,      // no connection; the background thread reconnects at next_attempt_ms
    welcoming, // a hello sent, its welcome not read yet
};

// Where the connection's stream stands between two messages or inside one.
enum class Stream : uint8_t {
    whole,    // no message partly written
    swapping, // the batches are changing places (flush()): see Engine::filling
    // The batch in out[0] is being rewritten into runs of lines (Engine::runs),
    // none of it sent: out[0] may be half the one, half the other.
    compacting,
    writing,  // Engine::out is going out; Engine::progress says how far
    broken,   // a failed write is being ended: part of a message may have gone
};

struct Engine {
    // Guarded by buffer_lock.
    SpinLock buffer_lock;
    int32_t handle = 0; // 0 once destroyed
    Link link = Link::down;
    // Two batches: one takes the calls (pending()), the other is written
    // (sending()). They change places by one store to filling, so a thread
    // stopped in the middle (a Windows process ending) leaves them either as
    // they were or changed; what flush() notes first lets the exit put them
    // back: which batch took the calls, how many, and whether a caller's
    // large call was to follow them.
    Batch batches[2];
    std::atomic<uint8_t> filling{0};
    uint8_t swap_from = 0;
    uint64_t swap_calls = 0;
    bool swap_extra = false;
    Batch &pending() { return batches[filling.load(std::memory_order_relaxed)]; }
    uint64_t pending_calls = 0;
    int64_t pending_since_ms = 0;
    uint64_t lost_calls = 0; // dropped since the last hello went out
    uint64_t lost_bytes = 0;
    std::vector<uint8_t> head; // a small call's message, before it is appended

    // Guarded by send_lock.
    platform::Mutex send_lock;
    Connection socket = no_connection;
    Batch &sending() { return batches[1 - filling.load(std::memory_order_relaxed)]; }
    std::vector<uint8_t> raster_head;
    int64_t next_attempt_ms = 0;
    int backoff_ms = first_backoff_ms;
    int64_t hello_sent_ms = 0;
    // The buffer's size at the background thread's last look, and when it last
    // saw it grow: unchanged for a pause means the calls paused.
    size_t looked_size = 0;
    int64_t grew_ms = 0;
    // What the hello awaiting its welcome reported.
    uint64_t reported_calls = 0;
    uint64_t reported_bytes = 0;
    // Since this connection's hello: the calls handed to it, and those the
    // viewer acknowledged having taken (protocol.h), with their messages'
    // bytes. When the connection dies, the difference is counted as dropped:
    // the system took those bytes, but no viewer did.
    uint64_t issued_calls = 0;
    uint64_t issued_bytes = 0;
    uint64_t acked_calls = 0;
    uint64_t acked_bytes = 0;
    // An acknowledgement read in part.
    uint8_t heard[wire::length_size + wire::ack_body_size] = {};
    size_t heard_size = 0;
    // When the background thread next looks for acknowledgements, with
    // nothing to send; and whether any are awaited (read without the lock).
    int64_t listen_ms = 0;
    std::atomic<bool> awaiting_ack{false};
    // The batch being written, kept here rather than on the writer's stack:
    // when a process ends on Windows, the writer's thread may be stopped in the
    // middle of it, and the exit finishes it from what these say.
    std::atomic<Stream> stream{Stream::whole};
    platform::Chunk out[3] = {};
    size_t out_count = 0;
    uint64_t out_calls = 0;
    platform::Progress progress;

    // Set by CreateDotGazerEngine, read-only afterwards.
    std::string address;
    uint16_t port = 0;
    std::string client_name;

    // Guarded by send_lock, and last, so that they move no field the callers
    // and the writer share a cache line by. The batch being sent as it goes
    // out: its DrawLine calls made into runs (wire/line_runs.h), when that
    // makes it shorter. Where the connection's bytes go, when it is up; else
    // the socket.
    Batch runs;
    RingLink ring;
};

} // namespace client
