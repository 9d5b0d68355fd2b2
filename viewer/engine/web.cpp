/*
 * Serves the viewer's page and the Store's data over HTTP on loopback. The constructor registers
 * routes for each embedded page file, the inspector routes, the status JSON, picture PNGs and
 * figure SVGs, and each route reads from the shared Store. bind must come before start, which runs
 * the server's listen loop on its own thread. stop, which the destructor also calls, stops the
 * server and joins that thread, and does nothing if start never ran.
 */
#include "web.h"

#include <httplib.h>

#include "inspector_routes.h"
#include "picture_png.h"

namespace pbview {

Web::Web(Store &store) : store_(store), server_(std::make_unique<httplib::Server>())
{
    httplib::Server &s = *server_;
    for (size_t i = 0; i < page_file_count; ++i) {
        const PageFile &file = page_files[i];
        // The lambda keeps a reference to its entry in page_files, which has static storage.
        s.Get(file.path, [&file](const httplib::Request &, httplib::Response &res) {
            // Revalidated: another pbview on this port may bring another page.
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(file.data), file.size, file.type);
        });
    }
    add_inspector_routes(s, store_);
    s.Get("/status", [this](const httplib::Request &req, httplib::Response &res) {
        // ?newest=N lists only the newest N items: what a page shows.
        size_t newest = SIZE_MAX;
        const std::string limit = req.get_param_value("newest");
        // Fewer than 10 digits keeps stoul in range, so it cannot throw. Anything else, such as
        // newest=abc or a 10-digit value, lists every item.
        if (!limit.empty() && limit.size() < 10 &&
            limit.find_first_not_of("0123456789") == std::string::npos) {
            newest = std::stoul(limit);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(store_.status_json(newest), "application/json");
    });
    s.Get(R"(/picture/(\d{1,19})\.png)",
          [this](const httplib::Request &req, httplib::Response &res) {
              // At most 19 digits always fits a uint64_t, so stoull cannot throw; an unknown id
              // gives null and then a 404.
              const auto picture = store_.picture(std::stoull(req.matches[1].str()));
              const std::string png = picture != nullptr ? encode_png(*picture) : std::string();
              if (png.empty()) {
                  res.status = 404;
                  return;
              }
              // The cache check runs only once a PNG exists; on false the handler returns without
              // setting a body.
              if (!picture_cache_headers(req, res)) {
                  return;
              }
              if (req.has_param("download")) {
                  res.set_header("Content-Disposition", "attachment; filename=\"picture-" +
                                                            req.matches[1].str() + ".png\"");
              }
              res.set_content(png, "image/png");
          });
    s.Get(R"(/figure/(\d{1,19})\.svg)",
          [this](const httplib::Request &req, httplib::Response &res) {
              const std::string svg = store_.figure_svg(std::stoull(req.matches[1].str()));
              if (svg.empty()) {
                  res.status = 404;
                  return;
              }
              res.set_header("Cache-Control",
                             "no-store"); // a figure grows while calls arrive
              res.set_content(svg, "image/svg+xml");
          });
}

Web::~Web()
{
    stop();
}

bool Web::bind(uint16_t port)
{
    if (port == 0) {
        const int chosen = server_->bind_to_any_port("127.0.0.1");
        // A failed bind leaves port_ at 0.
        port_ = chosen > 0 ? static_cast<uint16_t>(chosen) : 0;
        return chosen > 0;
    }
    port_ = port;
    return server_->bind_to_port("127.0.0.1", port);
}

void Web::start()
{
    // listen_after_bind relies on a successful bind having been done first.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void Web::stop()
{
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

} // namespace pbview
