/*
 * Checks one decoded message and applies it to the store, choosing among end, broken, refused and
 * kept. A goodbye ends the session before its arguments are checked, and a handshake kind inside a
 * session breaks it. Vector calls are gathered in a ShapeRun and kept with add_shapes; anything
 * else goes to store.apply, and its picture is returned.
 */
#include "server/ingest/apply.h"

#include <new>

#include "wire/calls.h"

namespace server {

Applied apply_message(Store &store, uint64_t session, const wire::Message &message,
                      MessageBuffer &buffer, int64_t time_ms)
{
    switch (message.kind) {
    case wire::Kind::DestroyEngine:
        return {Applied::end, nullptr};
    default:
        if (wire::handshake_only(message.kind)) {
            store.count(Counter::rejected_streams);
            return {Applied::broken, nullptr};
        }
        break;
    }
    if (wire::check_arguments(message) != nullptr) {
        store.count(Counter::rejected_messages);
        return {Applied::refused, nullptr};
    }
    if (ShapeRun::keeps(message.kind)) {
        thread_local ShapeRun run; // its memory serves the thread's next call
        try {
            run.add(message, time_ms);
        } catch (const std::bad_alloc &) {
            store.count(Counter::out_of_memory);
            return {Applied::kept, nullptr};
        }
        store.add_shapes(session, run);
        return {Applied::kept, nullptr};
    }
    return {Applied::kept, store.apply(session, wire::to_call(message), buffer, time_ms)};
}

} // namespace server
