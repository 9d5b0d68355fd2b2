#include "server/render/status_json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "server/history/run_id.h"
#include "server/render/json_rows.h"

namespace server {

std::string status_json(const StatusSnapshot &s)
{
    using nlohmann::json;
    json sessions = json::array();
    for (const Session &x : s.sessions) {
        sessions.push_back({{"id", x.id},
                            {"client", x.client},
                            {"peer", x.peer},
                            {"title", x.title},
                            {"start_ms", x.start_ms},
                            {"open", x.open},
                            {"pictures", x.pictures},
                            {"shapes", x.shapes},
                            {"dropped_calls", x.dropped_calls},
                            {"dropped_bytes", x.dropped_bytes},
                            {"shared_memory", x.shared_memory}});
    }
    json pictures = json::array();
    for (const auto &kept : s.pictures) {
        const Picture &p = *kept;
        char checksum[24];
        std::snprintf(checksum, sizeof checksum, "%016" PRIx64, p.checksum());
        const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
        json row = picture_row(p);
        row["size"] = p.size;
        row["checksum"] = checksum;
        row["x"] = p.x;
        row["y"] = p.y;
        row["dpi_x"] = finite(p.dpi_x);
        row["dpi_y"] = finite(p.dpi_y);
        pictures.push_back(std::move(row));
    }
    json figures = json::array();
    for (const auto &f : s.figures) {
        figures.push_back(figure_row(f));
    }
    json status = {{"sessions", std::move(sessions)},
                   {"pictures", std::move(pictures)},
                   {"figures", std::move(figures)}};
    // Every counter by name, at the top as ever and together under "counters",
    // so that a page can show whichever are not zero without knowing them all.
    json counters = json::object();
    for (size_t i = 0; i < s.counters.size(); ++i) {
        const char *name = counter_name(static_cast<Counter>(i));
        status[name] = s.counters[i];
        counters[name] = s.counters[i];
    }
    status["counters"] = std::move(counters);
    status["history_bytes"] = s.history_bytes;
    status["history_limit"] = s.history_limit;
    status["version"] = s.version;
    status["run"] = run_id();
    status["items"] = s.items;
    // Names and titles are valid UTF-8 as kept; replace anything else all the same.
    return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace server
