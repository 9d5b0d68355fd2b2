// The process on POSIX systems: the ending signals are taken by sigwait in
// the main thread alone; the browser is the desktop's, through xdg-open.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "system/priority.h"
#include "system/process.h"

extern char **environ;

namespace sys {
namespace {

sigset_t ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    return ending;
}

// Taken from the pending signals once, remembered for wait_for_end.
std::atomic<bool> ended{false};

} // namespace

std::vector<std::string> arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void prepare_process()
{
    // Blocked in every thread started from here on; the main thread takes
    // them in wait_for_end. A write to a closed socket reports EPIPE instead
    // of ending the viewer.
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_end()
{
    if (end_requested()) {
        return;
    }
    const sigset_t ending = ending_signals();
    int signal_number = 0;
    sigwait(&ending, &signal_number);
    ended = true;
}

bool end_requested()
{
    if (!ended) {
        // Blocked in every thread, an ending signal waits here until taken.
        const sigset_t ending = ending_signals();
        const timespec now{0, 0};
        ended = ::sigtimedwait(&ending, nullptr, &now) > 0;
    }
    return ended;
}

int finish(int code)
{
    return code;
}

bool browser_by_default(int)
{
    return false;
}

bool open_browser(const std::string &url, std::string &error)
{
    // xdg-open gets the signals as they normally are, and says nothing on
    // the standard output that tests and scripts read.
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    char *argv[] = {program.data(), const_cast<char *>(url.c_str()), nullptr};
    pid_t child = -1;
    const int failed = posix_spawnp(&child, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        error = std::string("xdg-open: ") + std::strerror(failed);
        return false;
    }
    // Reaped whenever it ends, by a thread that waits for nothing else.
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    return true;
}

} // namespace sys

namespace server {

// On Linux a thread's nice value is its own.
void yield_to_receivers()
{
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

} // namespace server
