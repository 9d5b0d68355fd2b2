#include "client/writer.h"

#include <algorithm>
#include <mutex> // std::lock_guard

#include "client/engine_table.h"
#include "client/handshake.h"
#include "client/process_end.h"
#include "client/sending.h"

namespace client {

WriterState *const g_writer = new WriterState;

namespace {

// A batch is written once no call came for quiet_ms, or once it is
// max_batch_age_ms old, whichever comes first.
constexpr int quiet_ms = 3;
constexpr int max_batch_age_ms = 20;
// After an engine last held calls, the thread keeps looking every
// watch_poll_ms for watch_ms, so that calls need not wake it (a system call
// each); then it sleeps until a call does.
constexpr int watch_ms = 1000;
constexpr int watch_poll_ms = 1;
// How often a hello that waits for its welcome is looked at; and, with
// nothing to send, a connection whose calls the viewer has not acknowledged
// yet: a viewer that dies then is found within this, and its calls counted.
constexpr int welcome_poll_ms = 20;
constexpr int listen_poll_ms = 20;

// One look at an engine; returns how long until it wants another (-1: never).
// holds_calls is set when the engine has buffered calls.
int service(Engine &e, bool &holds_calls)
{
    {
        // Nothing to do is seen without the send lock: the less this thread
        // holds it, the less often a process ends while it does.
        const Look look(e.buffer_lock);
        if (e.handle == 0 || (e.link == Link::up && e.pending().empty() &&
                              !e.awaiting_ack.load(std::memory_order_relaxed))) {
            return -1;
        }
        holds_calls = holds_calls || !e.pending().empty();
    }
    if (!e.send_lock.try_lock()) {
        return quiet_ms; // a caller is writing
    }
    const std::lock_guard<platform::Mutex> hold(e.send_lock, std::adopt_lock);
    const int64_t now = platform::now_ms();
    Link link;
    bool live;
    int64_t since;
    size_t size;
    {
        const Look look(e.buffer_lock);
        link = e.link;
        live = e.handle != 0;
        since = e.pending_since_ms;
        size = e.pending().size();
    }
    if (!live) {
        return -1;
    }
    switch (link) {
    case Link::up: {
        if (size == 0) {
            if (now < e.listen_ms) {
                return static_cast<int>(e.listen_ms - now);
            }
            if (!hear_viewer(e)) {
                mark_dead(e);
                return 0;
            }
            e.listen_ms = now + listen_poll_ms;
            return e.awaiting_ack.load(std::memory_order_relaxed) ? listen_poll_ms : -1;
        }
        if (size != e.looked_size) {
            e.looked_size = size;
            e.grew_ms = now;
        }
        // Where a timed wait lasts a clock tick, a pause is one tick at least.
        static const int quiet = std::max(quiet_ms, platform::wait_granularity_ms());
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
            platform::pause_ms(1000); // until the exit stops the thread
        }
    }
    int wait_ms = -1;
    for (std::atomic<Engine *> &slot : table().slots) {
        Engine *e = slot.load(std::memory_order_acquire);
        const int wanted = e != nullptr ? service(*e, holds_calls) : -1;
        if (wanted >= 0 && (wait_ms < 0 || wanted < wait_ms)) {
            wait_ms = wanted;
        }
    }
    end_background_work();
    return wait_ms;
}

} // namespace

void run_writer()
{
    WriterState &w = *g_writer;
    // Where a timed wait cannot be short, calls always wake this thread.
    const bool can_watch = platform::wait_granularity_ms() <= watch_poll_ms;
    int64_t busy_ms = 0; // when an engine last held calls
    for (;;) {
        bool holds_calls = false;
        int wait_ms = service_all(holds_calls);
        if (wait_ms == 0) {
            continue;
        }
        const int64_t now = platform::now_ms();
        busy_ms = holds_calls ? now : busy_ms;
        if (can_watch && now - busy_ms < watch_ms) {
            w.watching.store(1, std::memory_order_relaxed);
            w.wake.wait(wait_ms < 0 ? watch_poll_ms : std::min(wait_ms, watch_poll_ms));
            continue;
        }
        // From here a call must wake this thread. Said before one more look,
        // by an exchange that a call's own read-modify-write (wake_writer())
        // is ordered with: either the call came first, and this look sees
        // its bytes, or it sees that nobody watches, and wakes this thread.
        (void)w.watching.exchange(0, std::memory_order_acq_rel);
        holds_calls = false;
        wait_ms = service_all(holds_calls);
        if (wait_ms != 0 && !holds_calls) {
            // Until a call buffers something (it wakes us), or the soonest want.
            w.wake.wait(wait_ms);
        }
    }
}

} // namespace client
