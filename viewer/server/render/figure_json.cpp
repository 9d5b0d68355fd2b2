#include "server/render/figure_json.h"

#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

namespace server {
namespace {

// A kept call as the page reads it: the entry's name, and its values in the
// entry's parameter order (the engine handle and any text left out), its array
// last, preceded by the array's count of items as the entry takes it.
struct PageValues {
    wire::Ints coords;

    nlohmann::json call(const char *name, std::initializer_list<int64_t> scalars,
                        bool with_array = false, size_t ints_per_item = 1) const
    {
        std::vector<int64_t> values;
        if (with_array) {
            values.push_back(static_cast<int64_t>(coords.count / ints_per_item));
        }
        values.insert(values.end(), scalars);
        for (size_t i = 0; with_array && i < coords.count; ++i) {
            values.push_back(coords[i]);
        }
        return {{"call", name}, {"values", std::move(values)}};
    }

    nlohmann::json operator()(const wire::FileImage &c) const
    {
        return call("DrawFileImage", {c.x, c.y});
    }
    nlohmann::json operator()(const wire::Line &c) const
    {
        return call("DrawLine", {c.x1, c.y1, c.x2, c.y2, c.width, c.color});
    }
    nlohmann::json operator()(const wire::Lines &c) const
    {
        return call("DrawLines", {c.width, c.color}, true, 2);
    }
    nlohmann::json operator()(const wire::Lines2 &c) const
    {
        return call("DrawLines2", {c.width, c.color}, true, 4);
    }
    nlohmann::json operator()(const wire::Rect &c) const
    {
        return call("DrawRect", {c.x1, c.y1, c.x2, c.y2, c.filled, c.border_color, c.fill_color});
    }
    nlohmann::json operator()(const wire::Rects &c) const
    {
        return call("DrawRects", {c.filled, c.border_color, c.fill_color}, true, 4);
    }
    nlohmann::json operator()(const wire::Circle &c) const
    {
        return call("DrawCircle", {c.x, c.y, c.radius, c.width, c.color});
    }
    nlohmann::json operator()(const wire::Point &c) const
    {
        return call("DrawPoint", {c.x, c.y, c.color});
    }
    nlohmann::json operator()(const wire::Points &c) const
    {
        return call("DrawPoints", {c.color}, true, 2);
    }
    nlohmann::json operator()(const wire::String &c) const
    {
        return call("DrawString", {c.x, c.y, c.color});
    }
    // Never kept as shapes: rasters, hellos, goodbyes and commands.
    template <typename Other> nlohmann::json operator()(const Other &) const
    {
        return {{"call", "?"}, {"values", nlohmann::json::array()}};
    }
};

} // namespace

std::string figure_json(uint64_t id, const FigureSnapshot &figure)
{
    using nlohmann::json;
    json list = json::array();
    for (size_t i = 0; i < figure.count; ++i) {
        const Shape &s = figure[i];
        json shape = std::visit(PageValues{s.coords()}, s.call());
        if (!s.text().empty()) {
            shape["text"] = s.text();
        }
        list.push_back(std::move(shape));
    }
    const json out = {{"id", id}, {"picture", figure.figure->picture}, {"shapes", list}};
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace server
