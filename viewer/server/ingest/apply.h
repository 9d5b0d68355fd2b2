// One message of a session applied to the history, as the live viewer does it
// (ingest/listener.cpp) and as a recording is read back (recordings/replay.cpp,
// and so --open, --open --out and --compare): the one place a message is
// checked before it is applied, so that a recording never shows what a live
// viewer refused.
#pragma once

#include <cstdint>
#include <memory>

#include "server/history/store.h"
#include "wire/protocol.h"

namespace server {

struct Applied {
    enum What {
        kept,     // applied (picture is the new raster's, if it was one)
        refused,  // its arguments make no sense: dropped alone, counted (rejected_messages)
        end,      // a goodbye: the session ends here
        broken,   // a hello or welcome inside a session: it ends, counted (rejected_streams)
    } what = kept;
    std::shared_ptr<const Picture> picture;
};

// Applies a decoded message of session to store, buffer holding its body (a
// raster may take it). time_ms: its arrival, ms since the epoch (-1: now).
Applied apply_message(Store &store, uint64_t session, const wire::Message &message,
                      MessageBuffer &buffer, int64_t time_ms = -1);

} // namespace server
