// Refusals and back-off: a place (address and port) CreateDotGazerEngine
// failed to reach is answered from here, with the same code and no system
// call, until its back-off window ends (250 ms, doubling to 4 s, reset by a
// success). A hello that got no welcome in time is kept in its refusal, so
// the next attempt looks at it instead of knocking again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "client/engine.h"
#include "client/spin_lock.h"
#include "client/transport.h"
#include "platform/thread.h"

namespace client {

int next_backoff(int backoff_ms);

// Records never move or go (a deque): the newest is also read without the lock.
struct Refusal {
    std::string address; // address and port: set before the record is shown
    uint16_t port = 0;
    std::atomic<int32_t> code{0};
    std::atomic<int64_t> retry_ms{0};
    int backoff_ms = first_backoff_ms;
    // A hello that got no welcome in time, kept waiting.
    Connection waiting = no_connection;
    std::string waiting_name;
};

struct Refusals {
    SpinLock lock;
    std::deque<Refusal> places;
    // The record last refused, looked at first and without the lock: with no
    // viewer, every call of a host tries a start, at one place.
    std::atomic<const Refusal *> last{nullptr};
};

extern Refusals *const g_refusals;

// The code of the newest refusal when it is for this place and its window is
// open; 0 otherwise. No lock: a code read beside a newer window is still a
// refusal's code.
inline int32_t newest_refusal(const char *address, uint16_t port)
{
    const Refusal *last = g_refusals->last.load(std::memory_order_acquire);
    if (last != nullptr && last->port == port && last->address == address &&
        platform::now_ms() < last->retry_ms.load(std::memory_order_relaxed)) {
        return last->code.load(std::memory_order_relaxed);
    }
    return 0;
}

// The code of this place's refusal while its window is open, or 0; with 0,
// takes the hello that waits there for client_name's welcome, if any.
int32_t refusal_now(const char *address, uint16_t port, const char *client_name,
                    Connection &waiting);
// Records a failed attempt; a kept hello waits in the record for its welcome.
void refuse(const char *address, uint16_t port, int32_t code, Connection waiting,
            const char *client_name);
// A success: the place's next failure starts its back-off again.
void forget_refusal(const char *address, uint16_t port);

} // namespace client
