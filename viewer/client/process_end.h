// Whether the process is ending with its other threads already gone.
//
// Windows ends a process by stopping every other thread wherever it was, and
// only then tells the libraries: a lock held by one of those threads is never
// released. POSIX runs its exit handlers with every thread alive, so there the
// answer is always false.
#pragma once

namespace client {

// True from this library's process-exit notification on (Windows); read by the
// exit handler and by a DestroyEngine that PlotBridge calls from its own.
bool process_ending();

// The background thread does each round of its work between these two. Once
// the process is ending, begin_background_work() returns false and the thread
// must touch nothing more; a round in progress when the ending began has ended
// (or its thread was stopped) before the exit handler runs. On POSIX,
// begin_background_work() is always true.
bool begin_background_work();
void end_background_work();

} // namespace client
