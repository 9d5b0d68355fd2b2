#include "server/ingest/ingest.h"

namespace server {
namespace {

// A run is kept once it is this long, or holds this many bytes of texts and
// arrays, even while more calls are ready: a page sees a long burst grow.
constexpr size_t max_run_shapes = 8192;
constexpr size_t max_run_bytes = size_t{1} << 20;

} // namespace

void Ingest::add_to_run(const wire::Message &message, int64_t time_ms)
{
    run_.add(message, time_ms);
    if (run_.size() >= max_run_shapes || run_.bytes() >= max_run_bytes) {
        flush();
    }
}

} // namespace server
