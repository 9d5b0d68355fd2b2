// The lock that guards an engine's buffer: held for a few instructions at a
// time, so waiting means spinning, politely.
//
// Once the process is ending (Windows; process_end.h), a holder may have been
// stopped for good: a lock it held only to look (lock_to_look()) is taken
// over at once, since nothing was half changed; any other after
// stopped_holder_ms, rather than hang the exit.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/process_end.h"
#include "platform/thread.h"

namespace client {

constexpr int stopped_holder_ms = 100;

class SpinLock {
  public:
    void lock() { acquire(changing); }
    void lock_to_look() { acquire(looking); }
    bool try_lock()
    {
        uint8_t expected = free;
        return held_.compare_exchange_strong(expected, changing, std::memory_order_acquire);
    }
    // At process end only: true when the lock is now ours.
    bool try_lock_at_end()
    {
        uint8_t expected = looking;
        return try_lock() ||
               held_.compare_exchange_strong(expected, changing, std::memory_order_acquire);
    }
    void unlock() { held_.store(free, std::memory_order_release); }

  private:
    static constexpr uint8_t free = 0;
    static constexpr uint8_t changing = 1;
    static constexpr uint8_t looking = 2;

    void acquire(uint8_t how)
    {
        int64_t since = -1;
        for (uint8_t expected = free;
             !held_.compare_exchange_weak(expected, how, std::memory_order_acquire);
             expected = free) {
            while (held_.load(std::memory_order_relaxed) != free) {
                if (process_ending()) {
                    const int64_t now = platform::now_ms();
                    since = since < 0 ? now : since;
                    if (now - since >= stopped_holder_ms || try_lock_at_end()) {
                        held_.store(how, std::memory_order_relaxed);
                        return;
                    }
                }
                platform::pause_ms(0);
            }
        }
    }

    std::atomic<uint8_t> held_{free};
};

// Holds a spin lock only to read what it guards.
class Look {
  public:
    explicit Look(SpinLock &lock) : lock_(lock) { lock_.lock_to_look(); }
    ~Look() { lock_.unlock(); }
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

  private:
    SpinLock &lock_;
};

} // namespace client
