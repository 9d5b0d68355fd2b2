// The engine table: which handle names which engine, the engines retired for
// reuse, and the count of calls dropped over all of them.
//
// A handle's slot is read without a lock (every call looks its engine up);
// creation and destruction take the table's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/engine.h"
#include "platform/mutex.h"

namespace client {

constexpr size_t max_engines = 256;

struct EngineTable {
    platform::Mutex lock; // creation and destruction
    std::atomic<Engine *> slots[max_engines] = {};
    std::vector<Engine *> retired;
    int32_t next_handle = 1;
    std::atomic<uint64_t> dropped{0};
};

// Made when the library loads and never freed (see engine.h).
extern EngineTable *const g_table;
inline EngineTable &table()
{
    return *g_table;
}

inline std::atomic<Engine *> &slot_of(int32_t handle)
{
    return table().slots[static_cast<uint32_t>(handle - 1) % max_engines];
}

inline Engine *find(int32_t handle)
{
    if (handle <= 0) {
        return nullptr;
    }
    return slot_of(handle).load(std::memory_order_acquire);
}

// Under e's buffer lock: calls that reached no viewer.
inline void count_lost(Engine &e, uint64_t calls, uint64_t bytes)
{
    e.lost_calls += calls;
    e.lost_bytes += bytes;
    table().dropped.fetch_add(calls, std::memory_order_relaxed);
}

// Calls that reached no viewer, with no engine to count them in; returns code.
inline int32_t count_dropped(uint64_t calls, int32_t code)
{
    table().dropped.fetch_add(calls, std::memory_order_relaxed);
    return code;
}

// Under the table's lock: the next handle whose slot is free, or 0.
int32_t free_handle();
// Under the table's lock: a retired engine, or a new one; null when memory ran out.
Engine *fresh_engine();
// Under the table's lock: e, destroyed, is kept for a later creation.
void retire(Engine *e);

} // namespace client
