/*
 * Hands out handles and engine objects for creation and takes destroyed engines back for reuse;
 * each function expects the table's lock held by its caller.
 */
#include "client/engine_table.h"

#include <climits>
#include <new>

namespace client {

EngineTable *const g_table = new EngineTable;

int32_t free_handle()
{
    EngineTable &t = table();
    // Handles only grow, and each shares a slot with handles max_engines apart: with 1 open,
    // candidate 257 finds slot 0 taken and 258 is tried. After max_engines taken slots, or at
    // INT32_MAX, this gives 0.
    for (size_t tried = 0; tried < max_engines && t.next_handle < INT32_MAX; ++tried) {
        const int32_t candidate = t.next_handle++;
        if (find(candidate) == nullptr) {
            return candidate;
        }
    }
    return 0;
}

Engine *fresh_engine()
{
    EngineTable &t = table();
    if (t.retired.empty()) {
        try {
            return new Engine;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    // Reuses the most recently retired engine; its fields are reset by the creator.
    Engine *e = t.retired.back();
    t.retired.pop_back();
    return e;
}

void retire(Engine *e)
{
    try {
        table().retired.push_back(e);
    } catch (const std::bad_alloc &) {
        // Never reused, as it would never be freed.
    }
}

} // namespace client
