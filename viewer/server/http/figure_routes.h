// A figure's routes: the vector calls between two rasters, as SVG and as the
// JSON the page draws over their raster. Never cached: a figure grows while
// calls arrive.
#pragma once

#include "server/history/store.h"

namespace httplib {
class Server;
}

namespace server {

// GET /figure/<id>.svg: made once per change and kept with the figure.
// GET /figure/<id>.json: {"id","picture","shapes":[{"call","values","text"}]},
// values as in the call's parameter order, then its array.
void add_figure_routes(httplib::Server &server, Store &store);

} // namespace server
