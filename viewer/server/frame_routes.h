// What the page reads besides /status: a picture's pixels as sent
// (no PNG encode on the way to the screen) and a figure's calls as JSON, to be
// drawn over their raster. Also the caching rule for picture URLs.
#pragma once

#include "store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace server {

// GET /picture/<id>.raw: the bytes DrawMemImage was given, rows bottom-up
// and padded, as application/octet-stream (its size, format and place are in
// /status). GET /figure/<id>.json: {"id","picture","shapes":[{"call","values",
// "text"}]}, values as in the call's parameter order, then its array.
void add_frame_routes(httplib::Server &server, Store &store);

// Cache headers for a picture of this run. A URL with ?run= of this run names
// these pixels for good (immutable); one without is revalidated every time;
// one with another run's id gets 404, so no cache can keep it. Returns false
// after setting the 404.
bool picture_cache_headers(const httplib::Request &req, httplib::Response &res);

} // namespace server
