// What keeps an open page current without polling, besides the stream of
// changes (/events, event_hub.h): the timeline of kept items from a point on,
// so a page fetches only what is new.
#pragma once

#include "server/history/store.h"

namespace httplib {
class Server;
}

namespace server {

// GET /timeline?after=SEQ[&before=SEQ][&newest=N]: the store's timeline as
// JSON, never cached: the items with after < seq < before, only the newest N
// of them when N is given (a page opens on the tail, then fetches the rest).
void add_live_routes(httplib::Server &server, const Store &store);

} // namespace server
