#include "server/http/live_routes.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdint>
#include <string>

#include "server/history/run_id.h"
#include "server/http/query_number.h"

namespace server {
namespace {

// A label as a JSON string: plain ASCII straight in, anything else through
// the JSON library, which mends what is not UTF-8.
void append_label(std::string &out, const std::string &label)
{
    for (const char c : label) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') {
            out += nlohmann::json(label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += label;
    out += '"';
}

void append_number(std::string &out, uint64_t n)
{
    char digits[20];
    size_t k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (k != 0) {
        out += digits[--k];
    }
}

void append_number(std::string &out, int64_t n)
{
    if (n < 0) {
        out += '-';
        append_number(out, uint64_t{0} - static_cast<uint64_t>(n)); // no overflow at the minimum
    } else {
        append_number(out, static_cast<uint64_t>(n));
    }
}

// Compact rows, in seq order: ["p", seq, id, session, time_ms, label, width,
// height, format, x, y] and ["f", seq, id, session, time_ms, label, picture,
// shapes]; "growing": [[figure id, shapes], ...]. Only items with seq below
// before, and of those the newest `newest`: a page opens on the tail of a
// long history and fetches the rest in pieces. Written straight into one
// string: at 100,000 rows a tree of JSON values costs more than the rows.
std::string timeline_json(const TimelineSnapshot &t, uint64_t before, size_t newest)
{
    // Both lists are in seq order: cut each at before, then walk back from
    // their ends to the newest `newest` items of the two together.
    const auto below = [before](const auto &list, auto seq) {
        return static_cast<size_t>(
            std::partition_point(list.begin(), list.end(),
                                 [&](const auto &e) { return seq(e) < before; }) -
            list.begin());
    };
    const auto picture_seq = [](const std::shared_ptr<const Picture> &p) { return p->seq; };
    const auto figure_seq = [](const StatusSnapshot::FigureRow &f) { return f.seq; };
    size_t p_end = below(t.pictures, picture_seq), f_end = below(t.figures, figure_seq);
    size_t p_from = p_end, f_from = f_end;
    for (size_t n = 0; n < newest && (p_from != 0 || f_from != 0); ++n) {
        if (f_from == 0 || (p_from != 0 && t.pictures[p_from - 1]->seq > t.figures[f_from - 1].seq)) {
            --p_from;
        } else {
            --f_from;
        }
    }
    std::string out;
    out.reserve(128 + (p_end - p_from) * 72 + (f_end - f_from) * 64 + t.growing.size() * 24);
    out += "{\"run\":";
    append_label(out, run_id());
    out += ",\"version\":";
    append_number(out, t.version);
    out += ",\"first\":";
    append_number(out, t.first);
    out += ",\"removals\":";
    append_number(out, t.removals);
    out += ",\"items\":[";
    bool comma = false;
    const auto head = [&](char kind, uint64_t seq, uint64_t id, uint64_t session, int64_t time_ms,
                          const std::string &label) {
        out += comma ? ",[\"" : "[\"";
        comma = true;
        out += kind;
        out += "\",";
        append_number(out, seq);
        out += ',';
        append_number(out, id);
        out += ',';
        append_number(out, session);
        out += ',';
        append_number(out, time_ms);
        out += ',';
        append_label(out, label);
    };
    const auto add_figures_before = [&](uint64_t seq) {
        for (; f_from < f_end && t.figures[f_from].seq < seq; ++f_from) {
            const auto &g = t.figures[f_from];
            head('f', g.seq, g.id, g.session, g.time_ms, g.label);
            out += ',';
            append_number(out, g.picture);
            out += ',';
            append_number(out, uint64_t{g.shapes});
            out += ']';
        }
    };
    for (; p_from < p_end; ++p_from) {
        const Picture &p = *t.pictures[p_from];
        add_figures_before(p.seq);
        head('p', p.seq, p.id, p.session, p.time_ms, p.label);
        for (const int32_t v : {p.width, p.height, p.format, p.x, p.y}) {
            out += ',';
            append_number(out, int64_t{v});
        }
        out += ']';
    }
    add_figures_before(UINT64_MAX);
    out += "],\"growing\":[";
    comma = false;
    for (const auto &[id, shapes] : t.growing) {
        out += comma ? ",[" : "[";
        comma = true;
        append_number(out, id);
        out += ',';
        append_number(out, uint64_t{shapes});
        out += ']';
    }
    out += "]}";
    return out;
}

// A query number, or fallback when absent or not a plain number.
uint64_t number_param(const httplib::Request &req, const char *name, uint64_t fallback)
{
    return query_number(req.get_param_value(name), 19).value_or(fallback);
}

} // namespace

void add_live_routes(httplib::Server &server, const Store &store)
{
    server.Get("/timeline", [&store](const httplib::Request &req, httplib::Response &res) {
        const uint64_t after = number_param(req, "after", 0);
        const uint64_t before = number_param(req, "before", UINT64_MAX);
        const auto newest = static_cast<size_t>(std::min<uint64_t>(number_param(req, "newest", SIZE_MAX), SIZE_MAX));
        res.set_header("Cache-Control", "no-store");
        res.set_content(timeline_json(store.timeline(after), before, newest), "application/json");
    });
}

} // namespace server
