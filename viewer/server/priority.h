// Threads that write files, encode, render or serve the page run at a lower
// priority than the connections that receive: when the cores are busy, a
// host's calls go first, and the rest catches up once they pause.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace server {

// Lowers the calling thread's priority (on Linux a thread's nice value is its
// own). Failing to is harmless: the thread then runs as before.
inline void yield_to_receivers()
{
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

} // namespace server
