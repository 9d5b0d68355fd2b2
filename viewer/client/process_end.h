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

// Called by the background thread as it starts: from the process-exit
// notification on, that thread has stopped (Wine stops the other threads a
// moment after the notifications began, not before; the notification waits
// for it, up to half a second, rather than read what it is still changing).
void note_background_thread();

} // namespace client
