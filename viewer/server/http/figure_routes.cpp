/*
 * Serves a figure, picked by its numeric id, in two forms: SVG through figure_svg, and JSON from a
 * snapshot that store.figure copies. Both answer 404 for an unknown id and forbid caching.
 */
#include "server/http/figure_routes.h"

#include <httplib.h>

#include "server/http/shared_body.h"
#include "server/render/figure_json.h"
#include "server/render/svg.h"

namespace server {

void add_figure_routes(httplib::Server &server, Store &store)
{
    // At most 19 digits keeps the id at or below 9999999999999999999, under 2^64, so stoull cannot
    // throw out_of_range.
    server.Get(R"(/figure/(\d{1,19})\.svg)",
               [&store](const httplib::Request &req, httplib::Response &res) {
                   const auto svg = figure_svg(store, std::stoull(req.matches[1].str()));
                   if (svg == nullptr) {
                       res.status = 404;
                       return;
                   }
                   res.set_header("Cache-Control", "no-store");
                   send_shared(res, svg, "image/svg+xml");
               });
    server.Get(R"(/figure/(\d{1,19})\.json)",
               [&store](const httplib::Request &req, httplib::Response &res) {
                   const uint64_t id = std::stoull(req.matches[1].str());
                   // The snapshot's chunks and count are copied under the store's lock, so
                   // figure_json reads them outside it while new calls are appended past count.
                   const FigureSnapshot figure = store.figure(id);
                   if (figure.figure == nullptr) {
                       res.status = 404;
                       return;
                   }
                   res.set_header("Cache-Control", "no-store");
                   res.set_content(figure_json(id, figure), "application/json");
               });
}

} // namespace server
