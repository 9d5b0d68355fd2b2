// What keeps an open page current without polling: a stream of server-sent
// events that says when anything changed, and the timeline of kept items from
// a point on, so a page fetches only what is new.
#pragma once

#include <atomic>

#include "store.h"

namespace httplib {
class Server;
}

namespace server {

// GET /events: text/event-stream; one "data: {"run","version"}" event at once
// and one whenever the store changes (a comment every 2 s keeps it open), with
// "picture": [id, session, width, height, format, x, y] of the newest picture
// that came since the last event, if any.
// Streams end when stopping turns true.
// GET /timeline?after=SEQ: Store::timeline_json(SEQ), never cached.
// GET /pictures.raw?run=R&ids=1,2,...: up to 64 pictures' bytes as sent, one
// after another (16 MiB at most), X-Sizes listing each one's size, 0 for one
// not kept or past the limit; another run's R is 404, as for one picture.
void add_live_routes(httplib::Server &server, const Store &store,
                     const std::atomic<bool> &stopping);

} // namespace server
