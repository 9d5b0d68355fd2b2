#include "server/render/svg.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace server {
namespace {

void append_xml_text(std::string &out, std::string_view text)
{
    // The text is already valid UTF-8 that XML allows (valid_text, as kept).
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

struct Bounds {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    void add(int64_t x, int64_t y, int64_t margin = 0)
    {
        x0 = std::min(x0, x - margin);
        y0 = std::min(y0, y - margin);
        x1 = std::max(x1, x + margin + 1);
        y1 = std::max(y1, y + margin + 1);
    }
    bool empty() const { return x1 <= x0; }
};

// Appends printf-style text: one formatting helper for every element.
template <typename... A> void append(std::string &out, const char *format, A... args)
{
    char text[320];
    const int n = std::snprintf(text, sizeof text, format, args...);
    out.append(text, n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0);
}

// Draws one shape at a time into body, growing the bounds; counts vertices.
struct Renderer {
    std::string &body;
    std::string_view text;
    wire::Ints coords;
    Bounds &bounds;
    size_t &vertices;

    // False once the figure has as many points as one SVG takes.
    bool room() const { return vertices < max_svg_vertices; }

    void stroke(int32_t width, uint32_t colour)
    {
        append(body, " fill=\"none\" stroke=\"%s\" stroke-width=\"%d\"/>\n",
               css_colour(colour).c_str(), width > 1 ? width : 1);
    }
    // Coordinates name pixels: +0.5 puts a one-pixel stroke on the pixel.
    void point(char command, int64_t x, int64_t y)
    {
        append(body, "%c%" PRId64 ".5 %" PRId64 ".5 ", command, x, y);
        bounds.add(x, y);
        ++vertices;
    }
    void rect(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int32_t filled, uint32_t border,
              uint32_t fill)
    {
        append(body,
               "<rect x=\"%" PRId64 ".5\" y=\"%" PRId64 ".5\" width=\"%" PRId64
               "\" height=\"%" PRId64 "\" stroke=\"%s\" fill=\"%s\"/>\n",
               std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1),
               css_colour(border).c_str(), filled != 0 ? css_colour(fill).c_str() : "none");
        bounds.add(x1, y1);
        bounds.add(x2, y2);
        vertices += 2;
    }
    void label(int32_t x, int32_t y, const std::string &colour, std::string_view prefix)
    {
        append(body,
               "<text x=\"%d\" y=\"%d\" fill=\"%s\" dominant-baseline=\"hanging\" "
               "font-family=\"monospace\" font-size=\"12\">",
               x, y, colour.c_str());
        append_xml_text(body, prefix);
        append_xml_text(body, text);
        body += "</text>\n";
        bounds.add(x, y);
        // Room for a line of text.
        bounds.add(int64_t{x} + 7 * static_cast<int64_t>(prefix.size() + text.size()),
                   int64_t{y} + 14);
        ++vertices;
    }

    void operator()(const wire::Line &c)
    {
        body += "<path d=\"";
        point('M', c.x1, c.y1);
        point('L', c.x2, c.y2);
        body += '"';
        stroke(c.width, c.color);
    }
    void operator()(const wire::Lines &c)
    {
        body += "<path d=\"";
        for (size_t i = 0; i + 1 < coords.count && room(); i += 2) {
            point(i == 0 ? 'M' : 'L', coords[i], coords[i + 1]);
        }
        body += '"';
        stroke(c.width, c.color);
    }
    void operator()(const wire::Lines2 &c)
    {
        body += "<path d=\"";
        for (size_t i = 0; i + 3 < coords.count && room(); i += 4) {
            point('M', coords[i], coords[i + 1]);
            point('L', coords[i + 2], coords[i + 3]);
        }
        body += '"';
        stroke(c.width, c.color);
    }
    void operator()(const wire::Rect &c)
    {
        rect(c.x1, c.y1, c.x2, c.y2, c.filled, c.border_color, c.fill_color);
    }
    void operator()(const wire::Rects &c)
    {
        for (size_t i = 0; i + 3 < coords.count && room(); i += 4) {
            rect(coords[i], coords[i + 1], coords[i + 2], coords[i + 3], c.filled, c.border_color,
                 c.fill_color);
        }
    }
    void operator()(const wire::Circle &c)
    {
        const int32_t radius = c.radius >= 0 ? c.radius : 0;
        append(body, "<circle cx=\"%d.5\" cy=\"%d.5\" r=\"%d\"", c.x, c.y, radius);
        stroke(c.width, c.color);
        bounds.add(c.x, c.y, radius);
        ++vertices;
    }
    // The pixels at xy(0), xy(1), ... xy(count - 1).
    template <typename XY> void pixels(uint32_t colour, size_t count, XY xy)
    {
        append(body, "<path fill=\"%s\" d=\"", css_colour(colour).c_str());
        for (size_t i = 0; i + 1 < count && room(); i += 2) {
            const int32_t x = xy(i), y = xy(i + 1);
            append(body, "M%d %dh1v1h-1z", x, y);
            bounds.add(x, y);
            ++vertices;
        }
        body += "\"/>\n";
    }
    void operator()(const wire::Point &c)
    {
        pixels(c.color, 2, [&c](size_t i) { return i == 0 ? c.x : c.y; });
    }
    void operator()(const wire::Points &c)
    {
        pixels(c.color, coords.count, [this](size_t i) { return coords[i]; });
    }
    void operator()(const wire::String &c) { label(c.x, c.y, css_colour(c.color), ""); }
    void operator()(const wire::FileImage &c) { label(c.x, c.y, "#888888", "[file] "); }
    template <typename NotDrawn> void operator()(const NotDrawn &) {}
};

} // namespace

std::string css_colour(uint32_t colorref)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colorref & 0xFFu, (colorref >> 8) & 0xFFu,
                  (colorref >> 16) & 0xFFu);
    return text;
}

std::string render_svg(const FigureSnapshot &figure)
{
    std::string body;
    Bounds all;
    size_t vertices = 0;
    size_t drawn = 0;
    for (; drawn < figure.count && vertices < max_svg_vertices; ++drawn) {
        const Shape &s = figure[drawn];
        std::visit(Renderer{body, s.text(), s.coords(), all, vertices}, s.call());
    }
    if (vertices >= max_svg_vertices) { // the last shape drawn may be drawn in part
        // Below everything drawn, in the figure's own frame.
        const int64_t y = all.empty() ? 0 : all.y1 + 4;
        const int64_t x = all.empty() ? 0 : all.x0;
        append(body,
               "<text x=\"%" PRId64 "\" y=\"%" PRId64 "\" fill=\"#ff6666\" "
               "dominant-baseline=\"hanging\" font-family=\"monospace\" font-size=\"12\">"
               "simplified: %zu points of the first %zu of %zu shapes drawn</text>\n",
               x, y, vertices, drawn, figure.count);
        all.add(x, y);
        all.add(x + 60 * 7, y + 14);
    }
    if (all.empty()) {
        all = Bounds{};
        all.add(0, 0);
    }
    const int64_t margin = 4;
    const int64_t width = all.x1 - all.x0 + 2 * margin;
    const int64_t height = all.y1 - all.y0 + 2 * margin;
    std::string svg;
    svg.reserve(body.size() + 200);
    append(svg,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%" PRId64 " %" PRId64 " %" PRId64
           " %" PRId64 "\" width=\"%" PRId64 "\" height=\"%" PRId64 "\">\n",
           all.x0 - margin, all.y0 - margin, width, height, width, height);
    svg += body;
    svg += "</svg>\n";
    return svg;
}

std::shared_ptr<const std::string> figure_svg(Store &store, uint64_t id)
{
    const FigureSnapshot snapshot = store.figure(id);
    if (snapshot.figure == nullptr) {
        return nullptr;
    }
    Figure &f = *snapshot.figure;
    const std::lock_guard<std::mutex> rendering(f.render_lock);
    if (f.svg != nullptr && f.shapes_in_svg >= snapshot.count) { // figures only grow
        return f.svg;
    }
    auto svg = std::make_shared<const std::string>(render_svg(snapshot));
    const long long before = f.svg != nullptr ? static_cast<long long>(f.svg->size()) : 0;
    f.svg = svg;
    f.shapes_in_svg = snapshot.count;
    store.account_svg(f, static_cast<long long>(svg->size()) - before);
    return svg;
}

} // namespace server
