// What keeps an open page current without polling: a stream of server-sent
// events that says when anything changed, and the timeline of kept items from
// a point on, so a page fetches only what is new.
#pragma once

#include <atomic>

#include "store.h"

namespace httplib {
class Server;
}

namespace pbview {

// GET /events: text/event-stream; one "data: {"run","version"}" event at once
// and one whenever the store changes (a comment every 10 s keeps it open).
// Streams end when stopping turns true.
// GET /timeline?after=SEQ: Store::timeline_json(SEQ), never cached.
void add_live_routes(httplib::Server &server, const Store &store,
                     const std::atomic<bool> &stopping);

} // namespace pbview
