#include "client/exit.h"

#include <mutex> // std::lock_guard

#include "client/engine_table.h"
#include "client/handshake.h"
#include "client/process_end.h"
#include "client/sending.h"

namespace client {

ExitHold::~ExitHold()
{
    if (held_ != nullptr && !process_ending()) {
        held_->unlock();
    }
}

void lock_at_exit(platform::Mutex &lock, ExitHold &hold)
{
    if (!process_ending()) {
        lock.lock();
        hold.took(lock);
    } else {
        (void)lock.try_lock();
    }
}

void take_buffer_lock(Engine &e)
{
    if (!process_ending()) {
        e.buffer_lock.lock();
        return;
    }
    // Whoever holds it was stopped: let go for it. Every change under the lock
    // commits with one store (batch.h, flush()), so what it guards reads whole.
    e.buffer_lock.unlock();
    e.buffer_lock.lock();
    if (e.stream.load() == Stream::swapping) {
        // Stopped while the batches changed places, before any of them went
        // out: the calls go back to the batch that took them. A large call that
        // was to follow them left with its stopped caller, counted.
        e.filling.store(e.swap_from);
        e.pending_calls = e.swap_calls;
        if (e.swap_extra) {
            count_lost(e, 1, 0);
        }
        e.out_count = 0;
        e.out_calls = 0;
        e.stream.store(Stream::whole);
    }
}

bool take_send_lock(Engine &e, int timeout_ms, ExitHold &hold)
{
    if (!process_ending()) {
        const int64_t give_up = platform::now_ms() + timeout_ms;
        while (!e.send_lock.try_lock()) {
            if (platform::now_ms() >= give_up) {
                return false;
            }
            platform::pause_ms(1);
        }
        hold.took(e.send_lock);
        return true;
    }
    // No other thread runs: what they left is as they left it.
    take_buffer_lock(e);
    e.buffer_lock.unlock();
    if (e.send_lock.try_lock()) {
        return true; // and kept: see ExitHold
    }
    Stream stream = e.stream.load();
    if (stream == Stream::compacting) {
        // Stopped while the batch was made into runs, none of it sent: it
        // goes as it was.
        e.out[0] = {e.sending().data(), e.sending().size()};
        e.stream.store(stream = Stream::writing);
    }
    if (stream == Stream::whole) {
        return true;
    }
    if (stream == Stream::writing && !e.progress.in_call.load()) {
        (void)write_out(e);
        return true;
    }
    // Stopped inside a send call, or while ending a failed link: whatever
    // follows on this connection could land inside a message. What the system
    // had taken before that call goes on to the viewer (it refuses the cut
    // message at the end); the rest of the batch is counted, and reported on
    // another connection, which takes what waits in the buffer.
    uint64_t bytes = 0;
    const uint64_t calls =
        stream == Stream::writing ? calls_not_taken(e, bytes) : e.out_calls;
    {
        const std::lock_guard<SpinLock> buffer(e.buffer_lock);
        count_lost(e, calls, bytes);
        e.out_count = 0;
        e.out_calls = 0;
        e.link = Link::down;
    }
    close_connection(e, true);
    e.stream.store(Stream::whole);
    if (reopen_now(e)) {
        return true;
    }
    const std::lock_guard<SpinLock> buffer(e.buffer_lock);
    count_lost(e, e.pending_calls, e.pending().size());
    e.pending().clear();
    e.pending_calls = 0;
    return false;
}

void flush_all_at_exit()
{
    for (std::atomic<Engine *> &slot : table().slots) {
        Engine *e = slot.load(std::memory_order_acquire);
        ExitHold hold;
        if (e != nullptr && take_send_lock(*e, send_timeout_ms, hold) && flush(*e)) {
            settle(*e, send_timeout_ms);
        }
    }
}

} // namespace client
