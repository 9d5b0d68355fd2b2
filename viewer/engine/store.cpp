/*
 * Keeps what the sessions send in one memory-bounded history and turns it into JSON and SVG for
 * the page. Store::apply checks a message, builds a Picture outside the lock for DrawMemImage,
 * then under lock_ files it under its session: pictures and figures enter items_ in arrival order
 * with one shared seq counter, commands are executed, a few kinds are ignored, and every remaining
 * kind becomes a Shape of the session's current figure. Each change raises version_, and trim
 * drops from the front of items_ while bytes_ exceeds limit_. status_json copies a snapshot under
 * lock_ and formats it afterwards, while figure_svg builds its text holding the lock.
 */
#include "store.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "run_id.h"

namespace pbview {
namespace {

// More vector calls than this in one figure are counted, not kept: a host
// looping on DrawPoint must not fill the history with one figure.
constexpr size_t max_shapes_per_figure = 200000;
// Rasters from this size up take the frame they came in; smaller ones are
// copied, which costs less than a new buffer for the next frame.
constexpr size_t taken_from = size_t{64} << 10;
// Closed sessions with nothing left in the history are forgotten past this.
constexpr size_t max_sessions = 256;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Escapes text for element content and quoted attribute values alike; every byte below 0x20, tab
// and newline included, becomes a space, and bytes from 0x80 up pass unchanged. Example: "a<b\n"
// appends "a&lt;b ".
void append_xml_text(std::string &out, std::string_view text)
{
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
            // Control characters are not allowed in XML 1.0.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
}

// What a shape is charged against the history: the struct, its values by element count and its
// text length, not the capacity its vector or string hold.
size_t shape_bytes(const Shape &shape)
{
    return sizeof shape + shape.values.size() * sizeof(int32_t) + shape.text.size();
}

} // namespace

// The low byte of colorref is red, the next green, the third blue, and the top byte is ignored:
// 0x0000FF gives "#ff0000" and 0xFF0000 gives "#0000ff". The buffer fits exactly '#', six digits
// and the terminator.
std::string css_colour(uint32_t colorref)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colorref & 0xFFu, (colorref >> 8) & 0xFFu,
                  (colorref >> 16) & 0xFFu);
    return text;
}

// Session ids come from a counter that only grows, so an id is never reused after close_session
// forgets a session; s was moved into the map, so the returned id is read back from the counter
// while the lock is still held.
uint64_t Store::open_session(const std::string &client, const std::string &peer,
                             uint64_t dropped_calls, uint64_t dropped_bytes)
{
    const std::lock_guard<std::mutex> hold(lock_);
    Session s;
    s.id = next_session_++;
    s.client = client;
    s.peer = peer;
    s.dropped_calls = dropped_calls;
    s.dropped_bytes = dropped_bytes;
    sessions_.emplace(s.id, std::move(s));
    ++version_;
    return next_session_ - 1;
}

// The closed session's figure stays in items_, but with the pointer cleared no later shape joins
// it. Past 256 sessions, every closed session with no item left in items_ is erased; open ones and
// those still shown stay, so the map can remain above 256. The check scans items_ once per
// session.
void Store::close_session(uint64_t session)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (auto it = sessions_.find(session); it != sessions_.end()) {
        it->second.open = false;
        it->second.figure = nullptr;
    }
    if (sessions_.size() > max_sessions) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const uint64_t id = it->first;
            const bool kept = std::any_of(items_.begin(), items_.end(), [id](const Item &item) {
                return (item.picture ? item.picture->session : item.figure->session) == id;
            });
            it = !it->second.open && !kept ? sessions_.erase(it) : std::next(it);
        }
    }
    ++version_;
}

void Store::count_rejected_stream()
{
    const std::lock_guard<std::mutex> hold(lock_);
    ++rejected_streams_;
    ++version_;
}

// Computed on the first call only; call_once makes concurrent first calls, such as two status_json
// runs outside the lock, wait for a single hash of the pixel bytes.
uint64_t Picture::checksum() const
{
    std::call_once(checksum_once_, [this] { checksum_ = pbv::fnv1a(pixels(), size); });
    return checksum_;
}

// Rejected arguments are counted before any session lookup, so they raise rejected_messages_
// whatever the session. The picture is built before lock_ is taken, since copying or taking its
// pixels touches no shared state.
std::shared_ptr<const Picture> Store::apply(uint64_t session, const pbv::Message &m,
                                            FrameBuffer &frame)
{
    if (pbv::check_arguments(m) != nullptr) {
        const std::lock_guard<std::mutex> hold(lock_);
        ++rejected_messages_;
        ++version_;
        return nullptr;
    }
    std::shared_ptr<Picture> picture;
    if (m.kind == pbv::Kind::DrawMemImage) {
        picture = std::make_shared<Picture>();
        picture->format = m.int_at(0);
        picture->x = m.int_at(1);
        picture->y = m.int_at(2);
        picture->width = m.int_at(3);
        picture->height = m.int_at(4);
        picture->dpi_x = m.float_at(5);
        picture->dpi_y = m.float_at(6);
        picture->size = m.blob_size;
        // With taken_from at 65536, a 70000-byte raster moves the whole frame into the picture,
        // while a 10000-byte one is copied into a buffer of its own and the frame stays with the
        // caller.
        if (m.blob_size >= taken_from) {
            // The pixels end the frame: the picture keeps the frame up to them.
            picture->offset = static_cast<size_t>(m.blob - frame.data());
            frame.shrink(picture->offset + picture->size);
            picture->frame = std::move(frame);
        } else if (picture->frame.reserve(m.blob_size)) {
            std::memcpy(picture->frame.data(), m.blob, m.blob_size);
        } else {
            // Thrown before lock_ is taken, so nothing in the store has changed when it reaches
            // the caller.
            throw std::bad_alloc();
        }
        picture->time_ms = now_ms();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(session);
    // A message for a session not in the map changes nothing, not even version_, and a picture
    // built above is discarded.
    if (it == sessions_.end()) {
        return nullptr;
    }
    Session &s = it->second;
    // Raised for every message of a known session, including the kinds below that store nothing.
    ++version_;
    switch (m.kind) {
    case pbv::Kind::DrawMemImage:
        picture->id = next_picture_++;
        picture->session = s.id;
        picture->seq = next_seq_++;
        ++s.pictures;
        s.figure = nullptr; // what follows a raster starts a new figure
        s.raster = picture->id;
        bytes_ += picture->size;
        items_.push_back(Item{picture, nullptr});
        // Trim keeps the newest item, so a picture larger than the whole limit is still stored,
        // alone.
        trim();
        return picture;
    case pbv::Kind::ExecuteCommand:
        execute(s, m.text);
        return nullptr;
    case pbv::Kind::CreateDotGazerEngine:
    case pbv::Kind::DestroyEngine:
    case pbv::Kind::entry_count:
    case pbv::Kind::welcome:
        return nullptr;
    default:
        add_shape(s, m);
        trim();
        return nullptr;
    }
}

// The figure is made on the first shape after the session opens, a raster, a clear or the figure
// being dropped, and takes its seq then, so it sorts where its first shape arrived however long it
// grows. s.shapes counts every call, while only the first 200000 are kept and the rest only raise
// dropped_shapes_.
void Store::add_shape(Session &s, const pbv::Message &m)
{
    if (s.figure == nullptr) {
        s.figure = std::make_shared<Figure>();
        s.figure->id = next_figure_++;
        s.figure->session = s.id;
        s.figure->seq = next_seq_++;
        s.figure->time_ms = now_ms();
        s.figure->picture = s.raster;
        items_.push_back(Item{nullptr, s.figure});
    }
    ++s.shapes;
    Figure &f = *s.figure;
    if (f.shapes.size() >= max_shapes_per_figure) {
        ++dropped_shapes_;
        return;
    }
    Shape shape{m.kind, {}, std::string(m.text)};
    shape.values.reserve(m.scalar_count + m.blob_size / 4);
    for (size_t i = 0; i < m.scalar_count; ++i) {
        shape.values.push_back(m.int_at(i));
    }
    // After the scalars the blob is read as little-endian 32-bit words and 1 to 3 trailing bytes
    // are ignored: bytes 01 02 00 00 give 513.
    for (size_t i = 0; i + 4 <= m.blob_size; i += 4) {
        const uint8_t *p = m.blob + i;
        shape.values.push_back(static_cast<int32_t>(
            static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24));
    }
    // Charged to the figure as well, so forget can take back exactly what this figure added to
    // bytes_.
    const size_t added = shape_bytes(shape);
    f.bytes += added;
    bytes_ += added;
    f.shapes.push_back(std::move(shape));
}

// The commands a host may send with ExecuteCommand.
void Store::execute(Session &s, std::string_view command)
{
    // Rebuilds items_ from the items keep_test accepts, in order, calling forget on each one left
    // out; these drops do not raise dropped_pictures_ or dropped_figures_, which only trim counts.
    const auto drop_if = [this](auto keep_test) {
        std::deque<Item> kept;
        for (const Item &item : items_) {
            if (keep_test(item)) {
                kept.push_back(item);
            } else {
                forget(item);
            }
        }
        items_.swap(kept);
    };
    // Only this session's items go; raster back to 0 means its next figure records no picture.
    if (command == "clear") {
        const uint64_t id = s.id;
        drop_if([id](const Item &item) {
            return (item.picture ? item.picture->session : item.figure->session) != id;
        });
        s.figure = nullptr;
        s.raster = 0;
    } else if (command == "clear all") {
        drop_if([](const Item &) { return false; });
        for (auto &entry : sessions_) {
            entry.second.figure = nullptr;
            entry.second.raster = 0;
        }
    } else if (command.substr(0, 6) == "title ") {
        s.title = std::string(command.substr(6, 200));
    } else {
        ++unknown_commands_;
    }
}

// When the item is its session's current figure the pointer is cleared, so later shapes start a
// new figure instead of growing one no longer in items_. The caller removes the item from items_.
void Store::forget(const Item &item)
{
    bytes_ -= item.picture ? item.picture->size : item.figure->bytes;
    if (item.figure) {
        const auto it = sessions_.find(item.figure->session);
        if (it != sessions_.end() && it->second.figure == item.figure) {
            it->second.figure = nullptr;
        }
    }
}

// Drops the oldest items until the history fits, always keeping the newest.
void Store::trim()
{
    // Example: with a 256 MiB limit and a new 300 MiB picture, every older item is dropped and the
    // picture stays, leaving bytes_ above limit_ until the next item pushes it out too.
    while (bytes_ > limit_ && items_.size() > 1) {
        const Item &oldest = items_.front();
        ++(oldest.picture ? dropped_pictures_ : dropped_figures_);
        forget(oldest);
        items_.pop_front();
    }
}

// The returned shared_ptr keeps the pixels alive for the caller even if trim drops the picture
// meanwhile; null once it has left the history.
std::shared_ptr<const Picture> Store::picture(uint64_t id) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (const Item &item : items_) {
        if (item.picture && item.picture->id == id) {
            return item.picture;
        }
    }
    return nullptr;
}

// Copies under the lock, since the figure may gain shapes afterwards; on false, shapes and picture
// are left untouched.
bool Store::figure_shapes(uint64_t id, std::vector<Shape> &shapes, uint64_t &picture) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (const Item &item : items_) {
        if (item.figure && item.figure->id == id) {
            shapes = item.figure->shapes;
            picture = item.figure->picture;
            return true;
        }
    }
    return false;
}

// newest limits the pictures and figures listed to the last newest items, while every session and
// counter is always included.
std::string Store::status_json(size_t newest) const
{
    using nlohmann::json;
    // Only a snapshot is taken under the lock: the receivers wait on it, and a
    // long history makes a long text.
    struct FigureRow {
        uint64_t id, session, seq, picture;
        size_t shapes;
        int64_t time_ms;
    };
    std::vector<std::shared_ptr<const Picture>> picture_rows;
    std::vector<FigureRow> figure_rows;
    json sessions = json::array();
    json counters;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (const auto &entry : sessions_) {
            const Session &s = entry.second;
            sessions.push_back({{"id", s.id},
                                {"client", s.client},
                                {"peer", s.peer},
                                {"title", s.title},
                                {"open", s.open},
                                {"pictures", s.pictures},
                                {"shapes", s.shapes},
                                {"dropped_calls", s.dropped_calls},
                                {"dropped_bytes", s.dropped_bytes}});
        }
        // Example: 500 items and newest 300 give first 200, rows 200 to 499; newest 0 lists none,
        // and newest at or above the item count lists all.
        const size_t first = newest < items_.size() ? items_.size() - newest : 0;
        for (size_t i = first; i < items_.size(); ++i) {
            const Item &item = items_[i];
            if (item.picture) {
                picture_rows.push_back(item.picture);
            } else {
                const Figure &f = *item.figure;
                // Figures are copied field by field because their shape list can still grow once
                // the lock is released.
                figure_rows.push_back(
                    {f.id, f.session, f.seq, f.picture, f.shapes.size(), f.time_ms});
            }
        }
        counters = {{"dropped_pictures", dropped_pictures_},
                    {"dropped_figures", dropped_figures_},
                    {"dropped_shapes", dropped_shapes_},
                    {"unknown_commands", unknown_commands_},
                    {"rejected_streams", rejected_streams_},
                    {"rejected_messages", rejected_messages_},
                    {"history_bytes", bytes_},
                    {"history_limit", limit_},
                    {"version", version_},
                    {"run", run_id()},
                    {"items", items_.size()}};
    }
    json pictures = json::array();
    for (const auto &row : picture_rows) {
        const Picture &p = *row;
        char checksum[24];
        // Sixteen lowercase hex digits, zero-padded; the first request for a picture hashes its
        // pixels here, outside the lock.
        std::snprintf(checksum, sizeof checksum, "%016" PRIx64, p.checksum());
        const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
        pictures.push_back({{"id", p.id},
                            {"session", p.session},
                            {"seq", p.seq},
                            {"format", p.format},
                            {"width", p.width},
                            {"height", p.height},
                            {"size", p.size},
                            {"checksum", checksum},
                            {"x", p.x},
                            {"y", p.y},
                            {"dpi_x", finite(p.dpi_x)},
                            {"dpi_y", finite(p.dpi_y)},
                            {"time_ms", p.time_ms}});
    }
    json figures = json::array();
    for (const FigureRow &f : figure_rows) {
        figures.push_back({{"id", f.id},
                           {"session", f.session},
                           {"seq", f.seq},
                           {"picture", f.picture},
                           {"shapes", f.shapes},
                           {"time_ms", f.time_ms}});
    }
    json status = {{"sessions", std::move(sessions)},
                   {"pictures", std::move(pictures)},
                   {"figures", std::move(figures)}};
    // Merges the counters into the top level beside the three arrays, so the page reads s.version
    // or s.items directly.
    status.update(counters);
    // Client names and titles are whatever bytes a client sent: not always UTF-8.
    return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A half-open box: x1 and y1 lie one past the last covered pixel, and the starting extremes make
// x1 <= x0 mean empty. Example: add(10, 20, 3) gives x0 7 and x1 14.
struct Bounds {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    void add(int64_t x, int64_t y, int64_t margin = 0)
    {
        x0 = std::min(x0, x - margin);
        y0 = std::min(y0, y - margin);
        x1 = std::max(x1, x + margin + 1);
        y1 = std::max(y1, y + margin + 1);
    }
};

// Grows b to hold what the shape covers.
void shape_bounds(const Shape &s, Bounds &b)
{
    const auto &v = s.values;
    const auto pairs = [&](size_t from) {
        for (size_t i = from; i + 1 < v.size(); i += 2) {
            b.add(v[i], v[i + 1]);
        }
    };
    switch (s.kind) {
    case pbv::Kind::DrawCircle: // x, y, radius
        b.add(v[0], v[1], std::abs(int64_t{v[2]}));
        break;
    case pbv::Kind::DrawString: // x, y: leave room for a line of text
        b.add(v[0], v[1]);
        b.add(int64_t{v[0]} + 7 * static_cast<int64_t>(s.text.size()), int64_t{v[1]} + 14);
        break;
    case pbv::Kind::DrawFileImage:
        b.add(v[0], v[1]);
        // Seven more characters cover the "[file] " prefix figure_svg draws before the path.
        b.add(int64_t{v[0]} + 7 * static_cast<int64_t>(s.text.size() + 7), int64_t{v[1]} + 14);
        break;
    case pbv::Kind::DrawLines:
    case pbv::Kind::DrawLines2:
    case pbv::Kind::DrawPoints:
        pairs(s.kind == pbv::Kind::DrawPoints ? 2 : 3); // after count (width) colour
        break;
    case pbv::Kind::DrawRects:
        pairs(4);
        break;
    case pbv::Kind::DrawPoint:
        b.add(v[0], v[1]);
        break;
    default: // DrawLine, DrawRect: two corners first
        b.add(v[0], v[1]);
        b.add(v[2], v[3]);
    }
}

} // namespace

// A box widens over every shape's bounds while the elements are appended; an id no longer in
// items_ gives an empty string. The viewBox is that box plus 4 pixels each side, with width and
// height equal to its size, so one unit is one pixel before the page zooms.
std::string Store::figure_svg(uint64_t id) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    const Figure *figure = nullptr;
    for (const Item &item : items_) {
        if (item.figure && item.figure->id == id) {
            figure = item.figure.get();
        }
    }
    if (figure == nullptr) {
        return {};
    }
    std::string body;
    Bounds all;
    char text[256];
    for (const Shape &s : figure->shapes) {
        Bounds b;
        const auto &v = s.values;
        shape_bounds(s, b);
        // Shapes with empty bounds add nothing; the - 1 offsets the one-past edge add puts back.
        // Example: a line from (2,3) to (10,5) gives b 2..11 by 3..6, and all.add(10,5) restores
        // x1 11.
        if (b.x1 > b.x0) {
            all.add(b.x0, b.y0);
            all.add(b.x1 - 1, b.y1 - 1);
        }
        const auto stroke = [](int32_t width, uint32_t colour) {
            char out[96];
            std::snprintf(out, sizeof out, " fill=\"none\" stroke=\"%s\" stroke-width=\"%d\"",
                          css_colour(colour).c_str(), width > 1 ? width : 1);
            return std::string(out);
        };
        // Coordinates name pixels: +0.5 puts a one-pixel stroke on the pixel.
        const auto point = [](int64_t x, int64_t y) {
            char out[48];
            std::snprintf(out, sizeof out, "%" PRId64 ".5 %" PRId64 ".5 ", x, y);
            return std::string(out);
        };
        // Corners may come in any order: (10,10) and (4,2) give x 4.5, y 2.5, width 6 and height
        // 8.
        const auto rect = [](const int32_t *c, int32_t filled, uint32_t border, uint32_t fill) {
            char out[256];
            std::snprintf(out, sizeof out,
                          "<rect x=\"%" PRId64 ".5\" y=\"%" PRId64 ".5\" width=\"%" PRId64
                          "\" height=\"%" PRId64 "\" stroke=\"%s\" fill=\"%s\"/>\n",
                          std::min<int64_t>(c[0], c[2]), std::min<int64_t>(c[1], c[3]),
                          std::abs(int64_t{c[2]} - c[0]), std::abs(int64_t{c[3]} - c[1]),
                          css_colour(border).c_str(),
                          filled != 0 ? css_colour(fill).c_str() : "none");
            return std::string(out);
        };
        switch (s.kind) {
        case pbv::Kind::DrawLine: // x1 y1 x2 y2 width colour
            body += "<path d=\"M" + point(v[0], v[1]) + "L" + point(v[2], v[3]) + "\"" +
                    stroke(v[4], static_cast<uint32_t>(v[5])) + "/>\n";
            break;
        case pbv::Kind::DrawLines: // count width colour, points
        case pbv::Kind::DrawLines2: {
            body += "<path d=\"";
            for (size_t i = 3; i + 1 < v.size(); i += 2) {
                // DrawLines is one polyline, moving only to its first point; DrawLines2 moves at
                // every other point, so points 0-1, 2-3 and so on are separate lines.
                const bool starts = s.kind == pbv::Kind::DrawLines ? i == 3 : (i - 3) % 4 == 0;
                body += (starts ? "M" : "L") + point(v[i], v[i + 1]);
            }
            body += "\"" + stroke(v[1], static_cast<uint32_t>(v[2])) + "/>\n";
            break;
        }
        case pbv::Kind::DrawRect: // x1 y1 x2 y2 filled border fill
            body += rect(&v[0], v[4], static_cast<uint32_t>(v[5]), static_cast<uint32_t>(v[6]));
            break;
        case pbv::Kind::DrawRects: // count filled border fill, rectangles
            for (size_t i = 4; i + 3 < v.size(); i += 4) {
                body += rect(&v[i], v[1], static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3]));
            }
            break;
        case pbv::Kind::DrawCircle: // x y radius width colour
            std::snprintf(text, sizeof text, "<circle cx=\"%d.5\" cy=\"%d.5\" r=\"%d\"", v[0], v[1],
                          v[2] >= 0 ? v[2] : 0);
            body += text + stroke(v[3], static_cast<uint32_t>(v[4])) + "/>\n";
            break;
        case pbv::Kind::DrawPoint:  // x y colour
        case pbv::Kind::DrawPoints: // count colour, points
        {
            const bool one = s.kind == pbv::Kind::DrawPoint;
            const auto colour = static_cast<uint32_t>(one ? v[2] : v[1]);
            body += "<path fill=\"" + css_colour(colour) + "\" d=\"";
            // For DrawPoint the loop runs only at i == 0; each point is a filled 1 by 1 square at
            // its integer corner, so no half-pixel offset is needed.
            for (size_t i = one ? 0 : 2; i + 1 < v.size() && (!one || i == 0); i += 2) {
                std::snprintf(text, sizeof text, "M%d %dh1v1h-1z", v[i], v[i + 1]);
                body += text;
            }
            body += "\"/>\n";
            break;
        }
        case pbv::Kind::DrawString:      // x y colour, text
        case pbv::Kind::DrawFileImage: { // x y, path
            const bool file = s.kind == pbv::Kind::DrawFileImage;
            // A hanging baseline puts the top of the text at y, matching the box shape_bounds
            // gives it; file paths are always grey.
            std::snprintf(text, sizeof text,
                          "<text x=\"%d\" y=\"%d\" fill=\"%s\" dominant-baseline=\"hanging\" "
                          "font-family=\"monospace\" font-size=\"12\">",
                          v[0], v[1],
                          file ? "#888888" : css_colour(static_cast<uint32_t>(v[2])).c_str());
            body += text;
            append_xml_text(body, file ? "[file] " + s.text : s.text);
            body += "</text>\n";
            break;
        }
        default:
            break;
        }
    }
    // A figure with no bounded shape gets a one-pixel box at the origin, so its SVG is 9 by 9 with
    // the margins.
    if (all.x1 <= all.x0) {
        all = Bounds{};
        all.add(0, 0);
    }
    const int64_t margin = 4;
    std::snprintf(text, sizeof text,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%" PRId64 " %" PRId64
                  " %" PRId64 " %" PRId64 "\" width=\"%" PRId64 "\" height=\"%" PRId64 "\">\n",
                  all.x0 - margin, all.y0 - margin, all.x1 - all.x0 + 2 * margin,
                  all.y1 - all.y0 + 2 * margin, all.x1 - all.x0 + 2 * margin,
                  all.y1 - all.y0 + 2 * margin);
    return text + body + "</svg>\n";
}

} // namespace pbview
