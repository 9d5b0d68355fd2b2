// A picture's routes, all of them: its PNG, its bytes as sent, and the bytes
// of several pictures at once for a page stepping through small ones.
#pragma once

#include "server/history/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace server {

// GET /picture/<id>.png: top row first, encoded once on first request and kept
// with the picture; ?download adds a file name. GET /picture/<id>.raw: the
// bytes DrawMemImage was given, rows bottom-up and padded, as
// application/octet-stream (its size, format and place are in /status).
// GET /pictures.raw?run=R&ids=1,2,...: up to 64 pictures' bytes as sent, one
// after another (16 MiB at most), X-Sizes listing each one's size, 0 for one
// not kept or past the limit; an id that is not a plain number is 400.
// Every one of them answers 404 to another run's ?run=.
void add_picture_routes(httplib::Server &server, Store &store);

// Cache headers for a picture of this run. A URL with ?run= of this run names
// these pixels for good (immutable); one without is revalidated every time;
// one with another run's id gets 404, so no cache can keep it. Returns false
// after setting the 404.
bool picture_cache_headers(const httplib::Request &req, httplib::Response &res);

} // namespace server
