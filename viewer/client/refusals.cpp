/*
 * Keeps one record per place in a deque under a spin lock: refuse() creates or updates it and
 * publishes it as last, refusal_now() reads its window under the lock, and forget_refusal() closes
 * that window and resets its back-off.
 */
#include "client/refusals.h"

#include <mutex> // std::lock_guard
#include <new>

namespace client {

// Never deleted, so records stay readable for the rest of the process.
Refusals *const g_refusals = new Refusals;

namespace {

// Under the lock: the refusal recorded for a place, or null.
Refusal *refusal_of(const char *address, uint16_t port)
{
    for (Refusal &r : g_refusals->places) {
        if (r.port == port && r.address == address) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

int next_backoff(int backoff_ms)
{
    // Doubles until the next doubling would pass last_backoff_ms: with that at 4000, 1000 gives
    // 2000, 2000 gives 4000, and 4000 then stays.
    return backoff_ms >= last_backoff_ms / 2 ? last_backoff_ms : backoff_ms * 2;
}

int32_t refusal_now(const char *address, uint16_t port, const char *client_name,
                    Connection &waiting)
{
    const std::lock_guard<SpinLock> hold(g_refusals->lock);
    Refusal *r = refusal_of(address, port);
    if (r == nullptr) {
        return 0;
    }
    if (platform::now_ms() < r->retry_ms.load(std::memory_order_relaxed)) {
        return r->code.load(std::memory_order_relaxed);
    }
    // Only once the window has ended, and only to the client that kept it; the record gives it up,
    // so one caller alone takes it.
    if (r->waiting != no_connection && r->waiting_name == client_name) {
        waiting = r->waiting;
        r->waiting = no_connection;
    }
    return 0;
}

void refuse(const char *address, uint16_t port, int32_t code, Connection waiting,
            const char *client_name)
{
    const std::lock_guard<SpinLock> hold(g_refusals->lock);
    Refusal *r = refusal_of(address, port);
    std::string name;
    try {
        name = client_name;
        if (r == nullptr) {
            // Shown (g_refusals->last) only once whole.
            Refusal &made = g_refusals->places.emplace_back();
            made.port = port;
            try {
                made.address = address;
            } catch (const std::bad_alloc &) {
                // No record is left half made: later lookups never find one without its address.
                g_refusals->places.pop_back();
                throw;
            }
            r = &made;
        } else {
            r->backoff_ms = next_backoff(r->backoff_ms);
        }
    } catch (const std::bad_alloc &) {
        // Without memory the place is not remembered: the next attempt knocks.
        if (waiting != no_connection) {
            transport().close(waiting, false);
        }
        return;
    }
    r->code.store(code, std::memory_order_relaxed);
    r->retry_ms.store(platform::now_ms() + r->backoff_ms, std::memory_order_relaxed);
    // Release after the fields above, pairing with the acquire in newest_refusal().
    g_refusals->last.store(r, std::memory_order_release);
    // An older hello kept here is closed when a different one replaces it.
    if (r->waiting != no_connection && r->waiting != waiting) {
        transport().close(r->waiting, false);
    }
    r->waiting = waiting;
    r->waiting_name.swap(name);
}

void forget_refusal(const char *address, uint16_t port)
{
    const std::lock_guard<SpinLock> hold(g_refusals->lock);
    if (Refusal *r = refusal_of(address, port); r != nullptr) {
        r->retry_ms.store(0, std::memory_order_relaxed);
        r->backoff_ms = first_backoff_ms;
    }
}

} // namespace client
