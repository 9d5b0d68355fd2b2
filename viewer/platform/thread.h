// The few other services of the platform the client library needs: a wake-up
// signal, a background thread, a cheap clock and its environment (its mutex
// is in mutex.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A wake-up for one waiting thread: notify() before or during wait() ends it.
class Signal {
  public:
    Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void notify();
    // Returns after timeout_ms (a negative timeout waits for a notify) or a
    // notify.
    void wait(int timeout_ms);

  private:
    void *native_;
};

// Starts body on a detached thread that keeps this library loaded for the rest
// of the process, so that an unload never pulls the code from under it and
// nothing ever waits for it to end. False when no thread can be started.
bool start_thread(void (*body)());

// The shortest timed wait the platform keeps to: 1 ms where timers are
// precise, a clock tick (about 16 ms) on Windows.
int wait_granularity_ms();

// Milliseconds of a monotonic clock, read cheaply (no system call): a few
// milliseconds coarse.
int64_t now_ms();

void pause_ms(int ms);

// The environment variable's value as UTF-8 (on Windows read wide, so that
// it may name any file), empty when it is not set.
std::string environment(const char *name);

} // namespace platform
