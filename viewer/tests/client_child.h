// Runs a piece of a client test in a child process of its own: what the client
// does once per process (its background thread, its recording, the process's
// end) starts afresh there, and whatever the child does to itself (stopping
// its threads, failing its allocations) stays there. The parent must not have
// used the client: the child would inherit its state without its thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

// The child's exit status, or -1 when it was killed or did not end within
// limit (it is killed then).
inline int run_in_child(const std::function<int()> &body, std::chrono::milliseconds limit)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 9; // an exception: the child must not go on with the tests
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    if (child < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::fprintf(stderr, "the child did not end within %lld ms\n",
                         static_cast<long long>(limit.count()));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
