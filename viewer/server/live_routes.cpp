#include "live_routes.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>

#include "query_number.h"
#include "run_id.h"

namespace server {
namespace {

// A batch of pictures is for stepping through small ones.
constexpr size_t max_batch = 64;
constexpr size_t max_batch_bytes = size_t{16} << 20;

// Compact rows, in seq order: ["p", seq, id, session, time_ms, label, width,
// height, format, x, y] and ["f", seq, id, session, time_ms, label, picture,
// shapes]; "growing": [[figure id, shapes], ...].
std::string timeline_json(const TimelineSnapshot &t)
{
    using nlohmann::json;
    json items = json::array();
    size_t f = 0;
    const auto add_figures_before = [&](uint64_t seq) {
        for (; f < t.figures.size() && t.figures[f].seq < seq; ++f) {
            const auto &g = t.figures[f];
            items.push_back(json::array(
                {"f", g.seq, g.id, g.session, g.time_ms, g.label, g.picture, g.shapes}));
        }
    };
    for (const auto &row : t.pictures) {
        const Picture &p = *row;
        add_figures_before(p.seq);
        items.push_back(json::array({"p", p.seq, p.id, p.session, p.time_ms, p.label, p.width,
                                     p.height, p.format, p.x, p.y}));
    }
    add_figures_before(UINT64_MAX);
    const json out = {{"run", run_id()},       {"version", t.version}, {"first", t.first},
                      {"removals", t.removals}, {"items", std::move(items)},
                      {"growing", t.growing}};
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

void add_live_routes(httplib::Server &server, const Store &store)
{
    server.Get("/pictures.raw", [&store](const httplib::Request &req, httplib::Response &res) {
        // Several pictures' bytes at once, in the order asked; X-Sizes gives
        // each one's size (0 for one no longer kept).
        std::vector<std::shared_ptr<const Picture>> pictures;
        std::string sizes;
        size_t total = 0;
        const std::string ids = req.get_param_value("ids");
        for (size_t at = 0; at < ids.size() && pictures.size() < max_batch;) {
            const size_t end = std::min(ids.find(',', at), ids.size());
            const std::string id = ids.substr(at, end - at);
            at = end + 1;
            if (id.empty() || id.size() > 19 || id.find_first_not_of("0123456789") != std::string::npos) {
                res.status = 400;
                return;
            }
            auto picture = store.picture(std::stoull(id));
            const size_t size = picture != nullptr && total + picture->size <= max_batch_bytes
                                    ? picture->size
                                    : 0;
            total += size;
            sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
            pictures.push_back(size != 0 ? std::move(picture) : nullptr);
        }
        res.set_header("Cache-Control", "no-store"); // what is kept changes
        if (req.get_param_value("run") != run_id()) { // ids name other pixels in another run
            res.status = 404;
            return;
        }
        res.set_header("X-Sizes", sizes);
        std::string body;
        body.reserve(total);
        for (const auto &p : pictures) {
            if (p != nullptr) {
                body.append(reinterpret_cast<const char *>(p->pixels()), p->size);
            }
        }
        res.set_content(std::move(body), "application/octet-stream");
    });
    server.Get("/timeline", [&store](const httplib::Request &req, httplib::Response &res) {
        uint64_t after = 0;
        if (const auto n = query_number(req.get_param_value("after"), 19)) {
            after = *n;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(timeline_json(store.timeline(after)), "application/json");
    });
}

} // namespace server
