// The exit: what is buffered is written at normal process exit (an exit
// handler), at PlotBridge's unload and at DestroyEngine, which PlotBridge calls
// from its own unload notification.
//
// On POSIX the exit handlers run with every thread alive and simply take the
// locks. A Windows process ends by stopping its other threads wherever they
// are first (process_end.h): a lock one of them held never comes free, and
// the exit must neither wait for it nor write over what that thread left half
// done. A holder stopped between messages left a whole stream; one stopped
// inside a batch left out and progress to finish it from; only one stopped
// inside a send call, or ending a failed link, leaves a stream that cannot be
// continued (what it held is counted as dropped).
#pragma once

#include "client/engine.h"
#include "platform/mutex.h"

namespace client {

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
    ~ExitHold();
    // lock was just taken by this thread.
    void took(platform::Mutex &lock) { held_ = &lock; }

  private:
    platform::Mutex *held_ = nullptr;
};

// Takes lock; at process end only if it is free, since a stopped holder never
// frees it (what it guards is then as that holder left it).
void lock_at_exit(platform::Mutex &lock, ExitHold &hold);

// Takes e's buffer lock. At process end it may be held by a stopped thread
// and never come free (waiting for it hung the host's exit): it is taken over,
// and batches that thread left changing places are put back as they were.
void take_buffer_lock(Engine &e);

// For the exit handler and DestroyEngine: true when e may be written, with the
// send lock held or taken over. Waits up to timeout_ms for the lock (an unload
// may come while another thread writes). At process end none is waited for.
bool take_send_lock(Engine &e, int timeout_ms, ExitHold &hold);

// The exit handler: writes out every engine's buffer at normal exit (and, on
// Windows, at the unload that exit brings).
void flush_all_at_exit();

} // namespace client
