#include "server/ingest/ingest.h"

namespace server {
namespace {

// A run is kept once it is this long, or holds this many bytes of texts and
// arrays, even while more calls are ready: a page sees a long burst grow.
constexpr size_t max_run_shapes = 8192;
constexpr size_t max_run_bytes = size_t{1} << 20;

} // namespace

Applied Ingest::take(const wire::Message &message, MessageBuffer &buffer, int64_t time_ms)
{
    if (ShapeRun::keeps(message.kind) && wire::check_arguments(message) == nullptr) {
        run_.add(message, time_ms);
        if (run_.size() >= max_run_shapes || run_.bytes() >= max_run_bytes) {
            flush();
        }
        return {Applied::kept, nullptr};
    }
    flush();
    return apply_message(store_, session_, message, buffer, time_ms);
}

} // namespace server
