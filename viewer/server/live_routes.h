// What keeps an open page current without polling, besides the stream of
// changes (/events, event_hub.h): the timeline of kept items from a point on,
// so a page fetches only what is new, and the pixels of several pictures.
#pragma once

#include "store.h"

namespace httplib {
class Server;
}

namespace server {

// GET /timeline?after=SEQ[&before=SEQ][&newest=N]: the store's timeline as
// JSON, never cached: the items with after < seq < before, only the newest N
// of them when N is given (a page opens on the tail, then fetches the rest).
// GET /pictures.raw?run=R&ids=1,2,...: up to 64 pictures' bytes as sent, one
// after another (16 MiB at most), X-Sizes listing each one's size, 0 for one
// not kept or past the limit; another run's R is 404, as for one picture.
void add_live_routes(httplib::Server &server, const Store &store);

} // namespace server
