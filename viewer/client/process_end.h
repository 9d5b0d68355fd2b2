// Whether the process is ending with its other threads already gone.
//
// Windows ends a process by stopping every other thread wherever it was, and
// only then tells the libraries: a lock held by one of those threads is never
// released. Its notification (process_end_windows.cpp) calls
// process_is_ending(). POSIX runs its exit handlers with every thread alive
// and never calls it, so there the answer stays false; tests call it to run
// the exit as Windows does (viewer/tests/client_exit_test.cpp).
#pragma once

namespace client {

// True from process_is_ending() on; read by the exit handler and by a
// DestroyEngine that PlotBridge calls from its own notification.
bool process_ending();

// The background thread does each round of its work between these two. Once
// the process is ending, begin_background_work() returns false and the thread
// must touch nothing more; a round in progress when the ending began has ended
// (or its thread was stopped) before process_is_ending() returns.
bool begin_background_work();
void end_background_work();

// Says that the process is ending, then waits (100 ms at most: a thread
// stopped inside it never ends it) for a round of background work already
// under way to end. Not a wait for a thread to end: a round ends within a
// send deadline.
void process_is_ending();

} // namespace client
