// The background writer: one thread per process, started with the first
// engine, that writes each engine's buffer once the calls pause for quiet_ms
// (so a single line shows at once), once its first call is max_batch_age_ms
// old (a host that draws steadily), or as soon as it holds batch_limit; and
// that reconnects engines whose connection went down. Waiting for a pause
// means a host that ends straight after drawing finds this thread waiting,
// not inside a send that its exit would cut (see exit.h).
//
// While calls keep coming it looks by itself every watch_poll_ms, so a call
// makes no system call to wake it; once it sleeps, the call that starts a
// batch wakes it (wake_writer()).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace client {

struct WriterState {
    platform::Signal wake;
    // 1 while the thread looks by itself within watch_poll_ms: a call that
    // starts or fills a batch need not wake it. Read and cleared only by
    // read-modify-writes (see writer.cpp).
    std::atomic<uint32_t> watching{0};
    bool started = false; // under the table's lock
};

extern WriterState *const g_writer;

// For a call that started a batch or filled one: wakes the thread unless it
// watches already. A read-modify-write, not a load: it sees the latest word,
// and is ordered with the thread's own exchange (a rare instruction: once a
// batch).
inline void wake_writer()
{
    if (g_writer->watching.fetch_add(0, std::memory_order_acq_rel) == 0) {
        g_writer->wake.notify();
    }
}

// Wakes the thread whatever it does (a connection went down).
inline void notify_writer()
{
    g_writer->wake.notify();
}

// The thread's body.
void run_writer();

} // namespace client
