#include "server/http/picture_routes.h"

#include <httplib.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/history/run_id.h"
#include "server/http/query_number.h"
#include "server/http/shared_body.h"
#include "server/render/picture_png.h"

namespace server {
namespace {

// A batch of pictures is for stepping through small ones.
constexpr size_t max_batch = 64;
constexpr size_t max_batch_bytes = size_t{16} << 20;

// The picture's PNG: encoded once, the first time it is asked for, and kept
// with the picture in the history. One encoding at a time (encoding): a second
// request for the same picture waits for the first and takes its bytes.
std::shared_ptr<const std::string> cached_png(Store &store, std::mutex &encoding, uint64_t id)
{
    if (auto cached = store.cached_png(id)) {
        return cached;
    }
    const std::lock_guard<std::mutex> one_at_a_time(encoding);
    if (auto cached = store.cached_png(id)) { // encoded while this request waited
        return cached;
    }
    const auto picture = store.picture(id);
    if (picture == nullptr) {
        return nullptr;
    }
    auto png = std::make_shared<const std::string>(encode_png(*picture));
    if (png->empty()) {
        return nullptr;
    }
    store.cache_png(id, png);
    return png;
}

} // namespace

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

void add_picture_routes(httplib::Server &server, Store &store)
{
    auto encoding = std::make_shared<std::mutex>();
    server.Get(R"(/picture/(\d{1,19})\.png)",
               [&store, encoding](const httplib::Request &req, httplib::Response &res) {
                   if (!picture_cache_headers(req, res)) {
                       return; // another run's picture: never encoded for nothing
                   }
                   const auto png = cached_png(store, *encoding, std::stoull(req.matches[1].str()));
                   if (png == nullptr) {
                       res.status = 404;
                       return;
                   }
                   if (req.has_param("download")) {
                       res.set_header("Content-Disposition", "attachment; filename=\"picture-" +
                                                                 req.matches[1].str() + ".png\"");
                   }
                   send_shared(res, png, "image/png");
               });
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
    server.Get("/pictures.raw", [&store](const httplib::Request &req, httplib::Response &res) {
        // Several pictures' bytes at once, in the order asked; X-Sizes gives
        // each one's size (0 for one no longer kept).
        std::vector<std::shared_ptr<const Picture>> pictures;
        std::string sizes;
        size_t total = 0;
        const std::string ids = req.get_param_value("ids");
        for (size_t at = 0; at < ids.size() && pictures.size() < max_batch;) {
            const size_t end = std::min(ids.find(',', at), ids.size());
            const auto id = query_number(ids.substr(at, end - at), 19);
            at = end + 1;
            if (!id) {
                res.status = 400;
                return;
            }
            auto picture = store.picture(*id);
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
}

} // namespace server
