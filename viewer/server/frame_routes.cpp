#include "frame_routes.h"

#include <httplib.h>

#include "figure_json.h"
#include "run_id.h"

namespace server {

bool picture_cache_headers(const httplib::Request &req, httplib::Response &res)
{
    if (!req.has_param("run")) {
        res.set_header("Cache-Control", "no-cache");
        return true;
    }
    if (req.get_param_value("run") != run_id()) {
        res.status = 404;
        res.set_header("Cache-Control", "no-store");
        return false;
    }
    // Ids are never reused within a run.
    res.set_header("Cache-Control", "max-age=86400, immutable");
    return true;
}

void add_frame_routes(httplib::Server &server, Store &store)
{
    server.Get(R"(/picture/(\d{1,19})\.raw)", [&store](const httplib::Request &req,
                                                       httplib::Response &res) {
        auto picture = store.picture(std::stoull(req.matches[1].str()));
        if (picture == nullptr) {
            res.status = 404;
            return;
        }
        if (!picture_cache_headers(req, res)) {
            return;
        }
        // Served from the picture itself, held until sent: no copy.
        const size_t size = picture->size;
        res.set_content_provider(
            size, "application/octet-stream",
            [picture](size_t offset, size_t length, httplib::DataSink &sink) {
                const size_t n = std::min(length, picture->size - offset);
                sink.write(reinterpret_cast<const char *>(picture->pixels()) + offset, n);
                return true;
            });
    });
    server.Get(R"(/figure/(\d{1,19})\.json)",
               [&store](const httplib::Request &req, httplib::Response &res) {
                   const uint64_t id = std::stoull(req.matches[1].str());
                   const FigureSnapshot figure = store.figure(id);
                   if (figure.figure == nullptr) {
                       res.status = 404;
                       return;
                   }
                   res.set_header("Cache-Control", "no-store"); // grows while calls arrive
                   res.set_content(figure_json(id, figure), "application/json");
               });
}

} // namespace server
