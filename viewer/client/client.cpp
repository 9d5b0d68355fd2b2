// The viewer client library: each engine handle is one connection to a pbview
// viewer, opened with a hello, fed the drawing calls in the order they were
// made.
//
// Drawing must never hold the host back:
// - Small messages are appended to the engine's buffer and written together,
//   one send for many calls, by a background thread: once the calls pause for
//   quiet_ms (so a single line shows at once), once the oldest buffered call
//   is max_batch_age_ms old, or as soon as the buffer reaches batch_limit.
//   Waiting for a pause means a host that ends straight after drawing finds
//   that thread waiting, not inside a send that its exit would cut (see
//   take_send_lock()). While calls keep coming, that thread looks by
//   itself every millisecond, so a call makes no system call to wake it. The
//   caller writes the buffer itself before a raster (sent straight from its
//   memory, in the same send), at DestroyEngine, at normal exit, and when a
//   viewer slower than the host lets it grow to backlog_limit.
// - A send whose deadline passes marks the connection dead. From then on the
//   engine's calls are dropped and counted at once, and the background thread
//   reconnects; its hello tells the viewer what was dropped. A viewer that does
//   not welcome keeps that one connection waiting, so a stopped viewer that
//   resumes finds one hello, not a pile of them.
// - A failed CreateDotGazerEngine to an address and port answers the same for
//   a back-off window (250 ms doubling to 4 s, reset by a success) without a
//   system call.
//
// Locks: an engine's buffer spin lock is held only to append or to swap
// buffers; its send lock orders every write to its socket (a thread that holds
// it may block up to the send deadline). Buffers are swapped only under the
// send lock, so bytes leave in the order the calls took their place.
//
// Nothing is ever freed: PlotBridge calls DestroyEngine from its own unload
// notification, possibly after this library's static destructors ran, and a
// retired engine is reused by a later CreateDotGazerEngine, so a call racing
// with DestroyEngine finds a valid object whose handle no longer matches.
#include "dg_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex> // std::lock_guard; the mutexes are the platform's or our own
#include <string>
#include <vector>

#include "batch.h"
#include "calls.h"
#include "client_record.h"
#include "mutex.h"
#include "process_end.h"
#include "protocol.h"
#include "socket.h"
#include "thread.h"

namespace client {
namespace net = wire::net;
namespace {

constexpr int connect_timeout_ms = 1000;
constexpr int welcome_timeout_ms = 1000;
constexpr int send_timeout_ms = 2000;
constexpr size_t batch_limit = size_t{64} << 10;
constexpr size_t backlog_limit = size_t{8} << 20;
// Arrays at least this large skip the buffer, as rasters do.
constexpr size_t direct_from = size_t{16} << 10;
// A batch is written once no call came for quiet_ms, or once it is
// max_batch_age_ms old, whichever comes first.
constexpr int quiet_ms = 3;
constexpr int max_batch_age_ms = 20;
// After an engine last held calls, the background thread keeps looking every
// watch_poll_ms for watch_ms, so that calls need not wake it (a system call
// each); then it sleeps until a call does.
constexpr int watch_ms = 1000;
constexpr int watch_poll_ms = 1;
// How often a hello that waits for its welcome is looked at.
constexpr int welcome_poll_ms = 20;
constexpr int first_backoff_ms = 250;
constexpr int last_backoff_ms = 4000;
constexpr size_t max_engines = 256;
constexpr size_t welcome_size = wire::length_size + wire::welcome_body_size;

// Held for a few instructions at a time, so waiting means spinning, politely.
// Once the process is ending (Windows), a holder may have been stopped for
// good: a lock it held only to look (lock_to_look()) is taken over at once,
// since nothing was half changed; any other after stopped_holder_ms, rather
// than hang the exit.
constexpr int stopped_holder_ms = 100;

class SpinLock {
  public:
    void lock() { acquire(changing); }
    void lock_to_look() { acquire(looking); }
    bool try_lock()
    {
        uint8_t expected = free;
        return held_.compare_exchange_strong(expected, changing, std::memory_order_acquire);
    }
    // At process end only: true when the lock is now ours.
    bool try_lock_at_end()
    {
        uint8_t expected = looking;
        return try_lock() ||
               held_.compare_exchange_strong(expected, changing, std::memory_order_acquire);
    }
    void unlock() { held_.store(free, std::memory_order_release); }

  private:
    static constexpr uint8_t free = 0;
    static constexpr uint8_t changing = 1;
    static constexpr uint8_t looking = 2;

    void acquire(uint8_t how)
    {
        int64_t since = -1;
        for (uint8_t expected = free;
             !held_.compare_exchange_weak(expected, how, std::memory_order_acquire);
             expected = free) {
            while (held_.load(std::memory_order_relaxed) != free) {
                if (process_ending()) {
                    const int64_t now = net::now_ms();
                    since = since < 0 ? now : since;
                    if (now - since >= stopped_holder_ms || try_lock_at_end()) {
                        held_.store(how, std::memory_order_relaxed);
                        return;
                    }
                }
                net::pause_ms(0);
            }
        }
    }

    std::atomic<uint8_t> held_{free};
};

// Holds a spin lock only to read what it guards.
class Look {
  public:
    explicit Look(SpinLock &lock) : lock_(lock) { lock_.lock_to_look(); }
    ~Look() { lock_.unlock(); }
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

  private:
    SpinLock &lock_;
};

enum class Link : uint8_t {
    up,        // connected and welcomed
    down,      // no connection; the background thread reconnects at next_attempt_ms
    welcoming, // a hello sent, its welcome not read yet
};

// Where the socket's stream stands between two frames or inside one.
enum class Stream : uint8_t {
    whole,   // no frame partly written
    writing, // Engine::out is going out; Engine::progress says how far
    broken,  // a failed write is being ended: part of a frame may have gone
};

int next_backoff(int backoff_ms)
{
    return backoff_ms >= last_backoff_ms / 2 ? last_backoff_ms : backoff_ms * 2;
}

struct Engine {
    // Guarded by buffer_lock.
    SpinLock buffer_lock;
    int32_t handle = 0; // 0 once destroyed
    Link link = Link::down;
    Batch pending;
    uint64_t pending_calls = 0;
    int64_t pending_since_ms = 0;
    uint64_t lost_calls = 0; // dropped since the last hello went out
    uint64_t lost_bytes = 0;
    std::vector<uint8_t> head; // a small call's frame, before it is appended

    // Guarded by send_lock.
    net::Mutex send_lock;
    net::Socket socket = net::no_socket;
    Batch sending;
    std::vector<uint8_t> raster_head;
    int64_t next_attempt_ms = 0;
    int backoff_ms = first_backoff_ms;
    int64_t hello_sent_ms = 0;
    // The buffer's size at the background thread's last look, and when it last
    // saw it grow: unchanged for quiet_ms means the calls paused.
    size_t looked_size = 0;
    int64_t grew_ms = 0;
    // What the hello awaiting its welcome reported.
    uint64_t reported_calls = 0;
    uint64_t reported_bytes = 0;
    // The batch being written, kept here rather than on the writer's stack:
    // when a process ends on Windows, the writer's thread may be stopped in the
    // middle of it, and the exit finishes it from what these say.
    std::atomic<Stream> stream{Stream::whole};
    net::Chunk out[3] = {};
    size_t out_count = 0;
    uint64_t out_calls = 0;
    net::Progress progress;

    // Set by CreateDotGazerEngine, read-only afterwards.
    std::string address;
    uint16_t port = 0;
    std::string client_name;
};

// A place CreateDotGazerEngine failed to reach, answered from here until retry_ms.
// Records never move or go (a deque): the newest is also read without the lock.
struct Refusal {
    std::string address; // address and port: set before the record is shown
    uint16_t port = 0;
    std::atomic<int32_t> code{0};
    std::atomic<int64_t> retry_ms{0};
    int backoff_ms = first_backoff_ms;
    // A hello that got no welcome in time, kept waiting: the next attempt
    // looks at it instead of knocking again.
    net::Socket waiting = net::no_socket;
    std::string waiting_name;
};

struct State {
    net::Mutex lock; // creation and destruction
    std::atomic<Engine *> slots[max_engines] = {};
    std::vector<Engine *> retired;
    int32_t next_handle = 1;
    SpinLock refusals_lock;
    std::deque<Refusal> refusals;
    // The record last refused, looked at first and without the lock: with no
    // viewer, every call of a host tries a start, at one place.
    std::atomic<const Refusal *> last_refusal{nullptr};
    std::atomic<uint64_t> dropped{0};
    net::Signal wake;
    // 1 while the background thread looks by itself within watch_poll_ms: a
    // call that starts or fills a batch need not wake it. Read and cleared
    // only by read-modify-writes (see flusher()).
    std::atomic<uint32_t> watching{0};
    bool flusher_started = false;
};

// Made when the library loads and never freed (see above).
State *const g_state = new State;

State &state()
{
    return *g_state;
}

inline Engine *find(int32_t handle)
{
    if (handle <= 0) {
        return nullptr;
    }
    return state().slots[static_cast<uint32_t>(handle - 1) % max_engines].load(
        std::memory_order_acquire);
}

uint16_t effective_port(int32_t port)
{
    // Read once: the environment is the host's, and looking it up costs more
    // than a refused attempt.
    static const long forced = [] {
        const char *text = std::getenv("DG_CLIENT_PORT");
        char *end = nullptr;
        const long value = text != nullptr ? std::strtol(text, &end, 10) : 0;
        return end != text && end != nullptr && *end == '\0' && value > 0 && value <= 65535 ? value
                                                                                             : 0;
    }();
    if (forced != 0) {
        return static_cast<uint16_t>(forced);
    }
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

bool send_hello(net::Socket socket, const std::string &client_name, uint64_t lost_calls,
                uint64_t lost_bytes)
{
    const uint32_t hello[] = {wire::protocol_version,
                              static_cast<uint32_t>(lost_calls),
                              static_cast<uint32_t>(lost_calls >> 32),
                              static_cast<uint32_t>(lost_bytes),
                              static_cast<uint32_t>(lost_bytes >> 32)};
    std::vector<uint8_t> head;
    if (!wire::encode(wire::Kind::CreateDotGazerEngine, hello, 5, client_name.c_str(), 0, head)) {
        return false;
    }
    const net::Chunk chunk{head.data(), head.size()};
    return net::send_all(socket, &chunk, 1, send_timeout_ms);
}

// Reads the welcome within timeout_ms.
bool read_welcome(net::Socket socket, int timeout_ms)
{
    uint8_t answer[welcome_size];
    uint32_t body_size = 0;
    wire::Message welcome;
    return net::receive_all(socket, answer, sizeof answer, timeout_ms) &&
           wire::read_length(answer, body_size) && body_size == wire::welcome_body_size &&
           wire::decode(answer + wire::length_size, body_size, welcome) == nullptr &&
           welcome.kind == wire::Kind::welcome &&
           std::get<wire::Hello>(wire::to_call(welcome)).version == wire::protocol_version;
}

int32_t connect_code(net::Connect result)
{
    return result == net::Connect::unresolved ? DG_CLIENT_UNRESOLVED : DG_CLIENT_UNREACHABLE;
}

// ---- Writing -------------------------------------------------------------

void count_lost(Engine &e, uint64_t calls, uint64_t bytes)
{
    e.lost_calls += calls;
    e.lost_bytes += bytes;
    state().dropped.fetch_add(calls, std::memory_order_relaxed);
}

// Under send_lock: ends the connection after a failed write. What was being
// written and what waits in the buffer are counted as dropped.
void mark_dead(Engine &e, uint64_t calls, uint64_t bytes)
{
    // Part of a frame may have gone out: the stream cannot be resumed.
    net::close(e.socket);
    e.socket = net::no_socket;
    e.next_attempt_ms = net::now_ms() + e.backoff_ms;
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    count_lost(e, calls + e.pending_calls, bytes + e.pending.size());
    e.pending.clear();
    e.pending_calls = 0;
    e.link = Link::down;
    state().wake.notify(); // the background thread reconnects
}

// Under send_lock (or at process end, in place of a holder that is gone):
// writes what is left of the batch in out, after the bytes progress counts.
bool write_out(Engine &e)
{
    net::Chunk rest[3];
    size_t count = 0;
    size_t skip = e.progress.sent.load();
    uint64_t bytes = 0;
    for (size_t i = 0; i < e.out_count; ++i) {
        const net::Chunk &chunk = e.out[i];
        bytes += chunk.size;
        if (skip >= chunk.size) {
            skip -= chunk.size;
            continue;
        }
        rest[count++] = {static_cast<const uint8_t *>(chunk.data) + skip, chunk.size - skip};
        skip = 0;
    }
    // The viewer sends nothing after its welcome: anything to read means it
    // closed, and bytes written now would be lost without an error.
    const bool sent =
        count == 0 || (!net::peer_closed(e.socket) &&
                       net::send_all(e.socket, rest, count, send_timeout_ms, &e.progress));
    if (!sent) {
        e.stream.store(Stream::broken);
        mark_dead(e, e.out_calls, bytes);
    }
    e.stream.store(Stream::whole);
    return sent;
}

// Under send_lock: writes the buffered calls, then extra (a raster's frame and
// pixels) in one send. False when the engine is not connected; extra is then
// counted as dropped, as everything is when the send fails.
bool flush(Engine &e, const net::Chunk *extra = nullptr, size_t extra_count = 0)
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
        // Empty but for a writer stopped at process end after its batch went.
        e.sending.clear();
        e.sending.swap(e.pending);
        e.out[0] = {e.sending.data(), e.sending.size()};
        e.out_count = 1;
        for (size_t i = 0; i < extra_count && e.out_count < 3; ++i) {
            e.out[e.out_count++] = extra[i];
        }
        e.out_calls = e.pending_calls + (extra_count != 0 ? 1 : 0);
        e.pending_calls = 0;
        e.progress.sent.store(0);
        e.looked_size = 0;
        // From here the batch is only in out: said before the buffer lock goes.
        e.stream.store(Stream::writing);
    }
    const bool sent = write_out(e);
    e.sending.clear();
    return sent;
}

// A lock as the exit handler and DestroyEngine hold it: released when the hold
// ends, unless the process is ending. There (Windows) it is kept: Wine's
// release wakes waiters through a table of spin locks, one of which the
// background thread, stopped inside its own release, may have left held, and
// the host's exit spun on it for good. No thread is left to want the lock.
class ExitHold {
  public:
    ExitHold() = default;
    ExitHold(const ExitHold &) = delete;
    ExitHold &operator=(const ExitHold &) = delete;
    ~ExitHold()
    {
        if (held_ != nullptr && !process_ending()) {
            held_->unlock();
        }
    }
    // lock was just taken by this thread.
    void took(net::Mutex &lock) { held_ = &lock; }

  private:
    net::Mutex *held_ = nullptr;
};

// Takes lock; at process end only if it is free, since a stopped holder never
// frees it (what it guards is then as that holder left it).
void lock_at_exit(net::Mutex &lock, ExitHold &hold)
{
    if (!process_ending()) {
        lock.lock();
        hold.took(lock);
    } else {
        (void)lock.try_lock();
    }
}

// For the exit handler and DestroyEngine: true when e may be written, with the
// send lock held or taken over. Waits up to timeout_ms for the lock (an unload
// may come while another thread writes). At process end on Windows the other
// threads are gone and their locks never come free, so none is waited for: a
// holder stopped between frames left a whole stream, one stopped inside a
// batch left out and progress to finish it from; only one stopped inside a
// send call, or ending a failed link, leaves a stream that cannot be
// continued (what it held is counted as dropped).
bool take_send_lock(Engine &e, int timeout_ms, ExitHold &hold)
{
    if (!process_ending()) {
        const int64_t give_up = net::now_ms() + timeout_ms;
        while (!e.send_lock.try_lock()) {
            if (net::now_ms() >= give_up) {
                return false;
            }
            net::pause_ms(1);
        }
        hold.took(e.send_lock);
        return true;
    }
    // No other thread runs: what they left is as they left it.
    if (!e.buffer_lock.try_lock_at_end()) {
        return false; // stopped inside a change: the buffer cannot be read
    }
    e.buffer_lock.unlock();
    if (e.send_lock.try_lock()) {
        return true; // and kept: see ExitHold
    }
    const Stream stream = e.stream.load();
    if (stream == Stream::whole) {
        return true;
    }
    if (stream == Stream::writing && !e.progress.in_call.load()) {
        (void)write_out(e);
        return true;
    }
    const std::lock_guard<SpinLock> buffer(e.buffer_lock);
    uint64_t bytes = e.pending.size();
    for (size_t i = 0; i < e.out_count; ++i) {
        bytes += e.out[i].size;
    }
    count_lost(e, e.out_calls + e.pending_calls, bytes);
    e.out_count = 0;
    e.out_calls = 0;
    e.pending.clear();
    e.pending_calls = 0;
    e.link = Link::down;
    return false;
}

// ---- The background thread ---------------------------------------------

// Under send_lock: connects and says hello, without waiting for the welcome.
void start_reconnect(Engine &e, int64_t now)
{
    net::Socket socket = net::no_socket;
    bool sent = false;
    if (net::open(e.address.c_str(), e.port, connect_timeout_ms, socket) == net::Connect::ok) {
        {
            const std::lock_guard<SpinLock> hold(e.buffer_lock);
            e.reported_calls = e.lost_calls;
            e.reported_bytes = e.lost_bytes;
        }
        sent = send_hello(socket, e.client_name, e.reported_calls, e.reported_bytes);
        if (!sent) {
            net::close(socket);
        }
    }
    if (!sent) {
        e.next_attempt_ms = now + e.backoff_ms;
        e.backoff_ms = next_backoff(e.backoff_ms);
        return;
    }
    e.socket = socket;
    e.hello_sent_ms = now;
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    e.link = Link::welcoming;
}

// Under send_lock: takes the welcome if it came. A viewer that closed, or
// answered wrongly, is tried again later.
void check_welcome(Engine &e, int64_t now)
{
    if (!net::peer_closed(e.socket)) { // nothing to read yet: still waiting
        return;
    }
    if (!read_welcome(e.socket, welcome_timeout_ms)) {
        net::close(e.socket);
        e.socket = net::no_socket;
        e.next_attempt_ms = now + e.backoff_ms;
        e.backoff_ms = next_backoff(e.backoff_ms);
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        e.link = Link::down;
        return;
    }
    e.backoff_ms = first_backoff_ms;
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    // Losses while the hello waited go to the next hello.
    e.lost_calls -= e.reported_calls;
    e.lost_bytes -= e.reported_bytes;
    e.link = Link::up;
}

// One look at an engine; returns how long until it wants another (-1: never).
// holds_calls is set when the engine has buffered calls.
int service(Engine &e, bool &holds_calls)
{
    {
        // Nothing to do is seen without the send lock: the less this thread
        // holds it, the less often a process ends while it does.
        const Look look(e.buffer_lock);
        if (e.handle == 0 || (e.link == Link::up && e.pending.empty())) {
            return -1;
        }
        holds_calls = holds_calls || !e.pending.empty();
    }
    if (!e.send_lock.try_lock()) {
        return quiet_ms; // a caller is writing
    }
    const std::lock_guard<net::Mutex> hold(e.send_lock, std::adopt_lock);
    const int64_t now = net::now_ms();
    Link link;
    bool live;
    int64_t since;
    size_t size;
    {
        const Look look(e.buffer_lock);
        link = e.link;
        live = e.handle != 0;
        since = e.pending_since_ms;
        size = e.pending.size();
    }
    if (!live) {
        return -1;
    }
    switch (link) {
    case Link::up: {
        if (size == 0) {
            return -1;
        }
        if (size != e.looked_size) {
            e.looked_size = size;
            e.grew_ms = now;
        }
        // Where a timed wait lasts a clock tick, a pause is one tick at least.
        static const int quiet = std::max(quiet_ms, net::wait_granularity_ms());
        const int64_t quiet_left = quiet - (now - e.grew_ms);
        const int64_t age_left = max_batch_age_ms - (now - since);
        if (size < batch_limit && quiet_left > 0 && age_left > 0) {
            return static_cast<int>(std::min(quiet_left, age_left));
        }
        return flush(e) ? 0 : e.backoff_ms; // 0: look again, more may have come
    }

    case Link::welcoming:
        check_welcome(e, now);
        return welcome_poll_ms;
    case Link::down:
        if (now >= e.next_attempt_ms) {
            start_reconnect(e, now);
            return welcome_poll_ms;
        }
        return static_cast<int>(e.next_attempt_ms - now);
    }
    return -1;
}

// One look at every engine; returns the soonest want (-1: none). Once the
// process is ending, it stops this thread for good instead (process_end.h).
int service_all(bool &holds_calls)
{
    if (!begin_background_work()) {
        for (;;) {
            net::pause_ms(1000); // until the exit stops the thread
        }
    }
    int wait_ms = -1;
    for (std::atomic<Engine *> &slot : state().slots) {
        Engine *e = slot.load(std::memory_order_acquire);
        const int wanted = e != nullptr ? service(*e, holds_calls) : -1;
        if (wanted >= 0 && (wait_ms < 0 || wanted < wait_ms)) {
            wait_ms = wanted;
        }
    }
    end_background_work();
    return wait_ms;
}

void flusher()
{
    State &s = state();
    // Where a timed wait cannot be short, calls always wake this thread.
    const bool can_watch = net::wait_granularity_ms() <= watch_poll_ms;
    int64_t busy_ms = 0; // when an engine last held calls
    for (;;) {
        bool holds_calls = false;
        int wait_ms = service_all(holds_calls);
        if (wait_ms == 0) {
            continue;
        }
        const int64_t now = net::now_ms();
        busy_ms = holds_calls ? now : busy_ms;
        if (can_watch && now - busy_ms < watch_ms) {
            s.watching.store(1, std::memory_order_relaxed);
            s.wake.wait(wait_ms < 0 ? watch_poll_ms : std::min(wait_ms, watch_poll_ms));
            continue;
        }
        // From here a call must wake this thread. Said before one more look,
        // by an exchange that a call's own read-modify-write (buffer_call)
        // is ordered with: either the call came first, and this look sees
        // its bytes, or it sees that nobody watches, and wakes this thread.
        (void)s.watching.exchange(0, std::memory_order_acq_rel);
        holds_calls = false;
        wait_ms = service_all(holds_calls);
        if (wait_ms != 0 && !holds_calls) {
            // Until a call buffers something (it wakes us), or the soonest want.
            s.wake.wait(wait_ms);
        }
    }
}

// Writes out every engine's buffer at normal exit (and, on Windows, at the
// unload that exit brings).
void flush_all_at_exit()
{
    for (std::atomic<Engine *> &slot : state().slots) {
        Engine *e = slot.load(std::memory_order_acquire);
        ExitHold hold;
        if (e != nullptr && take_send_lock(*e, send_timeout_ms, hold)) {
            (void)flush(*e);
        }
    }
}

// ---- The entries ---------------------------------------------------------

// Under the refusals lock: the refusal recorded for a place, or null.
Refusal *refusal_of(const char *address, uint16_t port)
{
    for (Refusal &r : state().refusals) {
        if (r.port == port && r.address == address) {
            return &r;
        }
    }
    return nullptr;
}

// Records a failed attempt; a kept hello waits in the record for its welcome.
void refuse(const char *address, uint16_t port, int32_t code, net::Socket waiting,
            const char *client_name)
{
    State &s = state();
    const std::lock_guard<SpinLock> hold(s.refusals_lock);
    Refusal *r = refusal_of(address, port);
    if (r == nullptr) {
        r = &s.refusals.emplace_back();
        r->address = address;
        r->port = port;
    } else {
        r->backoff_ms = next_backoff(r->backoff_ms);
    }
    r->code.store(code, std::memory_order_relaxed);
    r->retry_ms.store(net::now_ms() + r->backoff_ms, std::memory_order_relaxed);
    s.last_refusal.store(r, std::memory_order_release);
    if (r->waiting != net::no_socket && r->waiting != waiting) {
        net::close(r->waiting);
    }
    r->waiting = waiting;
    r->waiting_name = client_name;
}

// Connects and is welcomed, or returns why not. A hello already waiting for
// this place is looked at first, without waiting.
int32_t open_link(const char *address, uint16_t port, const char *client_name,
                  net::Socket &out)
{
    State &s = state();
    // A code read beside a newer window is still a refusal's code.
    if (const Refusal *last = s.last_refusal.load(std::memory_order_acquire);
        last != nullptr && last->port == port && last->address == address &&
        net::now_ms() < last->retry_ms.load(std::memory_order_relaxed)) {
        return last->code.load(std::memory_order_relaxed);
    }
    net::Socket socket = net::no_socket;
    {
        const std::lock_guard<SpinLock> hold(s.refusals_lock);
        if (Refusal *r = refusal_of(address, port); r != nullptr) {
            if (net::now_ms() < r->retry_ms.load(std::memory_order_relaxed)) {
                return r->code.load(std::memory_order_relaxed);
            }
            if (r->waiting != net::no_socket && r->waiting_name == client_name) {
                socket = r->waiting;
                r->waiting = net::no_socket;
            }
        }
    }
    if (socket != net::no_socket) {
        if (!net::peer_closed(socket)) {
            refuse(address, port, DG_CLIENT_REFUSED, socket, client_name);
            return DG_CLIENT_REFUSED;
        }
        if (read_welcome(socket, welcome_timeout_ms)) {
            out = socket;
            return 0;
        }
        net::close(socket); // the viewer went away: knock again
        socket = net::no_socket;
    }
    const net::Connect connected = net::open(address, port, connect_timeout_ms, socket);
    if (connected != net::Connect::ok) {
        refuse(address, port, connect_code(connected), net::no_socket, client_name);
        return connect_code(connected);
    }
    if (!send_hello(socket, client_name, 0, 0)) {
        net::close(socket);
        refuse(address, port, DG_CLIENT_REFUSED, net::no_socket, client_name);
        return DG_CLIENT_REFUSED;
    }
    if (!read_welcome(socket, welcome_timeout_ms)) {
        // Silent but connected (a stopped viewer): the hello stays queued there.
        const bool silent = !net::peer_closed(socket);
        if (!silent) {
            net::close(socket);
        }
        refuse(address, port, DG_CLIENT_REFUSED, silent ? socket : net::no_socket, client_name);
        return DG_CLIENT_REFUSED;
    }
    const std::lock_guard<SpinLock> hold(s.refusals_lock);
    if (Refusal *r = refusal_of(address, port); r != nullptr) {
        r->retry_ms.store(0, std::memory_order_relaxed);
        r->backoff_ms = first_backoff_ms;
    }
    out = socket;
    return 0;
}

int32_t create(const char *address, int32_t port, const char *client_name, int32_t *engine)
{
    if (engine == nullptr) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const uint16_t target = effective_port(port);
    if (address == nullptr || target == 0) {
        return DG_CLIENT_UNRESOLVED;
    }
    const char *name = client_name != nullptr ? client_name : "";
    net::Socket socket = net::no_socket;
    if (const int32_t code = open_link(address, target, name, socket); code != 0) {
        return code;
    }
    State &s = state();
    const std::lock_guard<net::Mutex> hold(s.lock);
    // The next handle whose slot is free.
    int32_t handle = 0;
    for (size_t tried = 0; tried < max_engines && s.next_handle < INT32_MAX; ++tried) {
        const int32_t candidate = s.next_handle++;
        if (find(candidate) == nullptr) {
            handle = candidate;
            break;
        }
    }
    if (handle == 0) {
        net::close(socket);
        return DG_CLIENT_REFUSED;
    }
    Engine *e = nullptr;
    if (!s.retired.empty()) {
        e = s.retired.back();
        s.retired.pop_back();
    } else {
        e = new Engine;
    }
    {
        const std::lock_guard<net::Mutex> sending(e->send_lock);
        e->socket = socket;
        e->backoff_ms = first_backoff_ms;
        e->address = address;
        e->port = target;
        e->client_name = name;
        const std::lock_guard<SpinLock> buffer(e->buffer_lock);
        e->handle = handle;
        e->link = Link::up;
        (void)e->pending.reserve(batch_limit + 4096); // or grown by the first calls
        e->lost_calls = 0;
        e->lost_bytes = 0;
    }
    s.slots[static_cast<uint32_t>(handle - 1) % max_engines].store(e, std::memory_order_release);
    if (!s.flusher_started) {
        s.flusher_started = net::start_thread(flusher);
        std::atexit(flush_all_at_exit);
    }
    // Atomic: PlotBridge reads its handle without a lock while it is open.
    __atomic_store_n(engine, handle, __ATOMIC_RELEASE);
    return 0;
}

// Takes e's buffer lock; at process end only if it is free. There, on
// Windows, the background thread may have been stopped holding it, and it
// never comes free: waiting for it hung the host's exit.
bool take_buffer_lock(Engine &e)
{
    if (process_ending()) {
        return e.buffer_lock.try_lock_at_end();
    }
    e.buffer_lock.lock();
    return true;
}

int32_t destroy(int32_t handle)
{
    State &s = state();
    Engine *e = nullptr;
    {
        ExitHold hold;
        lock_at_exit(s.lock, hold);
        e = find(handle);
        if (e == nullptr) {
            return handle == 0 ? 0 : DG_CLIENT_NO_ENGINE;
        }
        if (!take_buffer_lock(*e)) {
            return 0; // that engine is left as it is, never reused
        }
        {
            const std::lock_guard<SpinLock> buffer(e->buffer_lock, std::adopt_lock);
            if (e->handle != handle) {
                return DG_CLIENT_NO_ENGINE;
            }
            e->handle = 0; // later calls with this handle find no engine
        }
        s.slots[static_cast<uint32_t>(handle - 1) % max_engines].store(nullptr,
                                                                      std::memory_order_release);
    }
    // PlotBridge ends its engine from its unload notification: this may write,
    // but must wait for no thread, and the one holding the lock may be gone.
    {
        ExitHold sending;
        if (!take_send_lock(*e, send_timeout_ms, sending)) {
            return 0; // that engine is left as it is, never reused
        }
        // The buffer, then a goodbye that lets the viewer tell an ended session
        // from a lost one.
        std::vector<uint8_t> goodbye;
        if (wire::encode(wire::Kind::DestroyEngine, nullptr, 0, nullptr, 0, goodbye)) {
            const std::lock_guard<SpinLock> buffer(e->buffer_lock);
            if (!e->pending.append(goodbye.data(), goodbye.size())) {
                count_lost(*e, 1, goodbye.size());
            }
        }
        (void)flush(*e);
        if (e->socket != net::no_socket) {
            net::close(e->socket, true);
            e->socket = net::no_socket;
        }
        const std::lock_guard<SpinLock> buffer(e->buffer_lock);
        e->link = Link::down;
        e->pending.clear();
        e->pending_calls = 0;
    }
    ExitHold hold;
    lock_at_exit(s.lock, hold);
    s.retired.push_back(e);
    return 0;
}

// The arguments of a drawing call, gathered in parameter order.
struct Call {
    uint32_t scalars[wire::max_scalars] = {};
    size_t count = 0;
    const char *text = nullptr;
    const void *array = nullptr;
    // The wire's rule (protocol.h): an array is followed by the scalar that
    // counts it, in parameter order too, so its count is the next scalar added.
    size_t array_count_at = 0;
    bool has_array = false;

    void add(int32_t v) { scalars[count++] = static_cast<uint32_t>(v); }
    void add(uint32_t v) { scalars[count++] = v; }
    void add(float v)
    {
        static_assert(sizeof v == sizeof(uint32_t));
        std::memcpy(&scalars[count++], &v, sizeof v);
    }
    void add(const char *v) { text = v; }
    void add_array(const void *v)
    {
        array = v;
        array_count_at = count;
        has_array = true;
    }
    void add(const void *v) { add_array(v); }
    void add(const int32_t *v) { add_array(v); }
};

// Bytes of the call's array, or -1 when its count or size cannot be sent.
int64_t array_bytes(wire::Kind kind, const Call &call)
{
    if (!call.has_array) {
        return 0;
    }
    const auto length = static_cast<int32_t>(call.scalars[call.array_count_at]);
    if (length < 0) {
        return -1;
    }
    const uint32_t per_item = wire::ints_per_item(kind);
    const int64_t bytes = per_item != 0 ? int64_t{length} * per_item * 4 : int64_t{length};
    return bytes > 0 && call.array == nullptr ? -1 : bytes;
}

// A large call: the buffer, then its frame straight from the caller's memory.
int32_t send_direct(wire::Kind kind, Engine &e, int32_t handle, const Call &call, size_t bytes)
{
    const std::lock_guard<net::Mutex> hold(e.send_lock);
    {
        const std::lock_guard<SpinLock> buffer(e.buffer_lock);
        if (e.handle != handle) {
            return DG_CLIENT_NO_ENGINE;
        }
    }
    if (!wire::encode(kind, call.scalars, call.count, call.text, bytes, e.raster_head)) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const net::Chunk frame[] = {{e.raster_head.data(), e.raster_head.size()}, {call.array, bytes}};
    return flush(e, frame, 2) ? 0 : DG_CLIENT_DROPPED;
}

// Appends a small call to its engine's buffer. encode(e) gives the call's
// frame (its array, if any, follows from array) under the buffer lock, or no
// bytes when the call cannot be sent.
template <typename Encode>
int32_t buffer_call(Engine &e, int32_t handle, Encode encode, const void *array = nullptr,
                    size_t array_size = 0)
{
    bool full = false;
    bool wake = false;
    {
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        if (e.handle != handle) {
            return DG_CLIENT_NO_ENGINE;
        }
        const net::Chunk frame = encode(e);
        if (frame.data == nullptr) {
            return DG_CLIENT_BAD_ARGUMENTS;
        }
        if (e.link != Link::up) {
            count_lost(e, 1, frame.size + array_size);
            return DG_CLIENT_DROPPED;
        }
        const size_t before = e.pending.size();
        if (before == 0) {
            e.pending_since_ms = net::now_ms();
        }
        if (!e.pending.reserve(before + frame.size + array_size)) {
            count_lost(e, 1, frame.size + array_size);
            return DG_CLIENT_DROPPED;
        }
        (void)e.pending.append(frame.data, frame.size);
        if (array_size != 0) {
            (void)e.pending.append(array, array_size);
        }
        ++e.pending_calls;
        // Once per batch: when it starts, and when it is due at once.
        wake = before == 0 || (before < batch_limit && e.pending.size() >= batch_limit);
        full = e.pending.size() >= backlog_limit;
    }
    if (wake) {
        State &s = state();
        // A read-modify-write, not a load: it sees the latest word, and is
        // ordered with flusher()'s exchange (a rare instruction: once a batch).
        if (s.watching.fetch_add(0, std::memory_order_acq_rel) == 0) {
            s.wake.notify();
        }
    }
    if (full) { // the viewer takes less than the host draws: wait for it
        const std::lock_guard<net::Mutex> hold(e.send_lock);
        (void)flush(e);
    }
    return 0;
}

int32_t send_call(wire::Kind kind, int32_t handle, const Call &call)
{
    Engine *const e = find(handle);
    if (e == nullptr) {
        return DG_CLIENT_NO_ENGINE;
    }
    const int64_t bytes = array_bytes(kind, call);
    if (bytes < 0) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const auto size = static_cast<size_t>(bytes);
    // A raster goes out at once, whatever its size: it shows in the viewer
    // without waiting, and takes what was buffered before it along.
    if (kind == wire::Kind::DrawMemImage || size >= direct_from) {
        return send_direct(kind, *e, handle, call, size);
    }
    const auto encode = [&](Engine &engine) {
        const bool made = wire::encode(kind, call.scalars, call.count, call.text, size, engine.head);
        return made ? net::Chunk{engine.head.data(), engine.head.size()} : net::Chunk{nullptr, 0};
    };
    return buffer_call(*e, handle, encode, call.array, size);
}

// A call of scalars only (a line, a rectangle, a circle, a point): its frame
// is built on the stack, no general encoding.
template <typename... Args> int32_t send_scalars(wire::Kind kind, int32_t handle, Args... args)
{
    Engine *const e = find(handle);
    if (e == nullptr) {
        return DG_CLIENT_NO_ENGINE;
    }
    const auto frame = wire::scalar_frame(kind, args...);
    return buffer_call(*e, handle, [&frame](Engine &) {
        return net::Chunk{frame.words, sizeof frame.words};
    });
}

// One overload per shape of entry: the hello, the goodbye, and the drawing calls.
// With DG_CLIENT_RECORD set, every entry goes to the recording instead.
int32_t entry(wire::Kind, const char *address, int32_t port, const char *client_name,
              int32_t *engine)
{
    if (ClientRecording *r = client_recording()) {
        return record_create(*r, client_name, engine);
    }
    return create(address, port, client_name, engine);
}

int32_t entry(wire::Kind, int32_t engine)
{
    if (ClientRecording *r = client_recording()) {
        return record_destroy(*r, engine);
    }
    return destroy(engine);
}

int32_t record(wire::Kind kind, ClientRecording &r, int32_t engine, const Call &call)
{
    const int64_t bytes = array_bytes(kind, call);
    std::vector<uint8_t> head;
    if (bytes < 0 ||
        !wire::encode(kind, call.scalars, call.count, call.text, static_cast<size_t>(bytes),
                      head)) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    return record_call(r, engine, head, call.array, static_cast<size_t>(bytes));
}

template <typename... Args> int32_t entry(wire::Kind kind, int32_t engine, Args... args)
{
    ClientRecording *const recording = client_recording();
    if constexpr ((wire::is_scalar_v<Args> && ...)) {
        if (recording == nullptr) {
            return send_scalars(kind, engine, args...);
        }
    }
    Call call;
    (call.add(args), ...);
    if (recording != nullptr) {
        return record(kind, *recording, engine, call);
    }
    return send_call(kind, engine, call);
}

} // namespace
} // namespace client

extern "C" {

#define DGC_DEFINE_ENTRY(name, params, args)                                                       \
    DG_CLIENT_API int32_t PB_CALL name params                                                      \
    {                                                                                              \
        return client::entry(wire::Kind::name, PB_UNPAREN args);                                   \
    }
PB_CLIENT_ENTRIES(DGC_DEFINE_ENTRY)
#undef DGC_DEFINE_ENTRY

DG_CLIENT_API uint64_t PB_CALL dg_client_dropped_calls(void)
{
    return client::state().dropped.load(std::memory_order_relaxed);
}

} // extern "C"
