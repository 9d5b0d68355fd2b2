#include "apply.h"

#include "calls.h"

namespace server {

Applied apply_message(Store &store, uint64_t session, const wire::Message &message,
                      FrameBuffer &frame, int64_t time_ms)
{
    switch (message.kind) {
    case wire::Kind::DestroyEngine:
        return {Applied::end, nullptr};
    case wire::Kind::CreateDotGazerEngine:
        store.count(Counter::rejected_streams);
        return {Applied::broken, nullptr};
    default:
        if (wire::sent_by_viewer(message.kind)) {
            store.count(Counter::rejected_streams);
            return {Applied::broken, nullptr};
        }
        break;
    }
    if (wire::check_arguments(message) != nullptr) {
        store.count(Counter::rejected_messages);
        return {Applied::refused, nullptr};
    }
    return {Applied::kept, store.apply(session, wire::to_call(message), frame, time_ms)};
}

} // namespace server
