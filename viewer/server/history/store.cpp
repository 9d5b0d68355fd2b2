#include "server/history/store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <type_traits>

#include "server/render/text.h"

namespace server {
namespace {

// Rasters from this size up take the message they came in; smaller ones are
// copied, which costs less than a new buffer for the next message.
constexpr size_t taken_from = size_t{64} << 10;
// Closed sessions with nothing left in the history are forgotten past this.
constexpr size_t max_sessions = 256;
// What the allocator adds to each block it hands out, at least: its header,
// and the rounding of the block to 16 bytes.
constexpr size_t block_overhead = 16;

size_t block(size_t bytes)
{
    return (bytes + 15) / 16 * 16 + block_overhead;
}

// What one picture holds in memory beyond its pixels' message: the picture with
// its shared count (one block), its place in the history's deque.
constexpr size_t picture_overhead = sizeof(Picture) + 16 + block_overhead + 64;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t session_of(const std::shared_ptr<const Picture> &picture,
                    const std::shared_ptr<Figure> &figure)
{
    return picture ? picture->session : figure->session;
}

} // namespace

uint64_t Picture::checksum() const
{
    std::call_once(checksum_once_, [this] { checksum_ = wire::fnv1a(pixels(), size); });
    return checksum_;
}

void Store::changed()
{
    ++version_;
    changes_.notify_all();
}

uint64_t Store::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(lock_);
    changes_.wait_for(hold, timeout, [&] { return version_ != seen; });
    return version_;
}

Latest Store::latest() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return {version_, next_seq_ - 1, newest_picture_};
}

uint64_t Store::open_session(std::string_view client, const std::string &peer,
                             uint64_t dropped_calls, uint64_t dropped_bytes, int64_t time_ms)
{
    Session s;
    s.start_ms = time_ms < 0 ? now_ms() : time_ms;
    s.client = valid_text(client, max_name_bytes);
    s.peer = peer;
    s.dropped_calls = dropped_calls;
    s.dropped_bytes = dropped_bytes;
    const std::lock_guard<std::mutex> hold(lock_);
    s.id = next_session_++;
    const uint64_t id = s.id;
    sessions_.emplace(id, std::move(s));
    changed();
    return id;
}

void Store::note_shared_memory(uint64_t session)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (auto it = sessions_.find(session); it != sessions_.end()) {
        it->second.shared_memory = true;
        changed();
    }
}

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
                return session_of(item.picture, item.figure) == id;
            });
            it = !it->second.open && !kept ? sessions_.erase(it) : std::next(it);
        }
    }
    changed();
}

void Store::count(Counter c)
{
    const std::lock_guard<std::mutex> hold(lock_);
    ++counter(c);
    changed();
}

std::shared_ptr<const Picture> Store::apply(uint64_t session, const wire::Call &call,
                                            MessageBuffer &buffer, int64_t time_ms)
{
    if (time_ms < 0) {
        time_ms = now_ms();
    }
    // What can be made before taking the lock is: the picture, the shape.
    std::shared_ptr<const Picture> picture;
    try {
        if (const auto *image = std::get_if<wire::MemImage>(&call)) {
            if (image->width > max_png_side || image->height > max_png_side) {
                count(Counter::unencodable_rasters);
                return nullptr;
            }
            picture = add_picture(session, *image, buffer, time_ms);
            return picture;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        const auto it = sessions_.find(session);
        if (it == sessions_.end()) {
            return nullptr;
        }
        changed();
        if (const auto *command = std::get_if<wire::Command>(&call)) {
            execute(it->second, command->command);
        }
    } catch (const std::bad_alloc &) {
        count(Counter::out_of_memory);
    }
    return nullptr;
}

std::shared_ptr<const Picture> Store::add_picture(uint64_t session, const wire::MemImage &m,
                                                  MessageBuffer &buffer, int64_t time_ms)
{
    auto picture = std::make_shared<Picture>();
    picture->format = m.format;
    picture->x = m.x;
    picture->y = m.y;
    picture->width = m.width;
    picture->height = m.height;
    picture->dpi_x = m.dpi_x;
    picture->dpi_y = m.dpi_y;
    picture->size = m.size;
    const std::less_equal<const uint8_t *> not_after;
    const bool in_buffer = buffer.data() != nullptr && not_after(buffer.data(), m.pixels) &&
                          not_after(m.pixels + m.size, buffer.data() + buffer.capacity());
    if (m.size >= taken_from && in_buffer) {
        // The pixels end the message: the picture keeps its buffer up to them.
        picture->offset = static_cast<size_t>(m.pixels - buffer.data());
        buffer.shrink(picture->offset + picture->size);
        picture->buffer = std::move(buffer);
    } else if (picture->buffer.reserve(m.size)) {
        std::memcpy(picture->buffer.data(), m.pixels, m.size);
    } else {
        throw std::bad_alloc();
    }
    picture->time_ms = time_ms;

    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        return nullptr;
    }
    Session &s = it->second;
    changed();
    picture->id = next_picture_++;
    picture->session = s.id;
    picture->seq = next_seq_++;
    ++s.pictures;
    s.figure = nullptr; // what follows a raster starts a new figure
    s.raster = picture->id;
    picture->label = std::move(s.label);
    s.label.clear();
    bytes_ += block(picture->buffer.capacity()) + picture_overhead + block(picture->label.size());
    items_.push_back(Item{picture, nullptr, nullptr});
    newest_picture_ = picture;
    trim();
    return picture;
}

namespace {

// Arena blocks: the first this large, each next one twice the last, up to
// the most; a text or array larger than half a block gets a block of its own.
constexpr size_t first_arena_block = size_t{4} << 10;
constexpr size_t max_arena_block = size_t{1} << 20;

// The chunks of figures gone from the history, kept for the next figures'
// chunks of the same size, up to kept_chunk_bytes together: a viewer that
// runs on drops and makes figures all the time, and faulting in fresh pages
// for a chunk costs more than all else that keeping its shapes does.
constexpr size_t kept_chunk_bytes = size_t{32} << 20;
constexpr size_t chunk_sizes = 16; // chunk indices; max_shapes_per_figure needs 14

class ChunkPool {
  public:
    Shape *take(size_t index)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (index < chunk_sizes && !kept_[index].empty()) {
                Shape *chunk = kept_[index].back();
                kept_[index].pop_back();
                bytes_ -= bytes_of(index);
                return chunk;
            }
        }
        return new Shape[first_chunk << index];
    }
    void give(size_t index, Shape *chunk) noexcept
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (index < chunk_sizes && bytes_ + bytes_of(index) <= kept_chunk_bytes) {
                try {
                    kept_[index].push_back(chunk);
                    bytes_ += bytes_of(index);
                    return;
                } catch (const std::bad_alloc &) {
                } // released below
            }
        }
        delete[] chunk;
    }

  private:
    static size_t bytes_of(size_t index) { return (first_chunk << index) * sizeof(Shape); }

    std::mutex lock_;
    std::vector<Shape *> kept_[chunk_sizes];
    size_t bytes_ = 0;
};

// Never destroyed: figures may outlive static destruction.
ChunkPool &chunk_pool()
{
    static ChunkPool *const pool = new ChunkPool;
    return *pool;
}

std::shared_ptr<Shape[]> new_chunk(size_t index)
{
    Shape *chunk = chunk_pool().take(index);
    try {
        return std::shared_ptr<Shape[]>(chunk,
                                        [index](Shape *p) { chunk_pool().give(index, p); });
    } catch (...) {
        chunk_pool().give(index, chunk);
        throw;
    }
}

bool has_text(wire::Kind kind)
{
    return kind == wire::Kind::DrawString || kind == wire::Kind::DrawFileImage;
}

} // namespace

void ShapeRun::add(const wire::Message &m, int64_t time_ms)
{
    if (wire::is_run(m.kind)) {
        add_lines(wire::to_line_run(m), time_ms);
        return;
    }
    // Its bytes first, then its record: a call without memory for either
    // leaves the run as it was.
    const size_t before = bytes_.size();
    if (has_text(m.kind)) {
        const std::string text = valid_text(m.text);
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    } else if (m.blob_size != 0) {
        bytes_.insert(bytes_.end(), m.blob, m.blob + m.blob_size);
    }
    Shape *shape = nullptr;
    try {
        shape = &shapes_.emplace_back();
    } catch (...) {
        bytes_.resize(before);
        throw;
    }
    // Written in place, field by field: a whole record built aside and copied
    // in costs more than the rest of a line's keeping.
    shape->kind = m.kind;
    shape->scalar_count = static_cast<uint32_t>(std::min(m.scalar_count, max_shape_scalars));
    std::memcpy(shape->scalars, m.scalars, sizeof shape->scalars);
    shape->data_size = static_cast<uint32_t>(bytes_.size() - before);
    shape->data = nullptr; // its bytes follow those of the shapes before it in bytes_
    if (shapes_.size() == 1) {
        time_ms_ = time_ms;
    }
}

void ShapeRun::add_lines(const wire::LineRun &lines, int64_t time_ms)
{
    const size_t first = shapes_.size();
    const size_t count = lines.lines(); // at most max_run_lines
    if (shapes_.capacity() - first < count) {
        shapes_.reserve(std::max(first + count, 2 * shapes_.capacity())); // all or none
    }
    // Each record made whole and stored once: the run's memory is warm (it
    // keeps its capacity), and zeroing it first would be a second pass.
    for (size_t i = 0; i < count; ++i) {
        const wire::Line line = lines[i];
        shapes_.push_back(Shape{wire::Kind::DrawLine,
                                6,
                                {static_cast<uint32_t>(line.x1), static_cast<uint32_t>(line.y1),
                                 static_cast<uint32_t>(line.x2), static_cast<uint32_t>(line.y2),
                                 static_cast<uint32_t>(line.width), line.color, 0},
                                0,
                                nullptr});
    }
    if (first == 0 && count != 0) {
        time_ms_ = time_ms;
    }
}

void ShapeRun::clear()
{
    shapes_.clear();
    bytes_.clear();
    time_ms_ = -1;
}

wire::Call Shape::call() const
{
    wire::Message m;
    m.kind = kind;
    m.scalar_count = scalar_count;
    std::memcpy(m.scalars, scalars, sizeof scalars);
    if (has_text(kind)) {
        m.text = text();
    } else {
        m.blob = data;
        m.blob_size = data_size;
    }
    return wire::to_call(m);
}

std::string_view Shape::text() const
{
    if (!has_text(kind) || data_size == 0) {
        return {};
    }
    return {reinterpret_cast<const char *>(data), data_size};
}

wire::Ints Shape::coords() const
{
    if (has_text(kind)) {
        return {};
    }
    return {data, data_size / 4};
}

Figure &Store::current_figure(Session &s, int64_t time_ms)
{
    if (s.figure == nullptr) {
        auto figure = std::make_shared<Figure>();
        figure->id = next_figure_++;
        figure->session = s.id;
        figure->seq = next_seq_++;
        figure->time_ms = time_ms;
        figure->picture = s.raster;
        if (s.raster == 0) { // calls that follow no raster are a buffer of their own
            figure->label = std::move(s.label);
            s.label.clear();
        }
        figure->bytes = block(sizeof(Figure)) + 64 + block(figure->label.size());
        bytes_ += figure->bytes;
        items_.push_back(Item{nullptr, figure, nullptr});
        s.figure = std::move(figure);
    }
    return *s.figure;
}

const uint8_t *Store::keep_bytes(Figure &f, const uint8_t *bytes, size_t size, size_t &added)
{
    if (size == 0) {
        return nullptr;
    }
    if (size > f.arena_left) {
        size_t next = first_arena_block;
        for (size_t i = 0; i < f.arena.size() && next < max_arena_block; ++i) {
            next *= 2;
        }
        const bool own = size > next / 2;
        const size_t capacity = own ? size : next;
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
        f.arena.push_back(std::move(fresh));
        added += block(capacity);
        if (own) { // the block in use stays in use
            std::memcpy(f.arena.back().get(), bytes, size);
            return f.arena.back().get();
        }
        f.arena_at = f.arena.back().get();
        f.arena_left = capacity;
    }
    uint8_t *at = f.arena_at;
    std::memcpy(at, bytes, size);
    f.arena_at += size;
    f.arena_left -= size;
    return at;
}

void Store::add_shapes(uint64_t session, ShapeRun &run)
{
    if (run.empty()) {
        return;
    }
    const int64_t time_ms = run.time_ms_ < 0 ? now_ms() : run.time_ms_;
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.open) {
        run.clear();
        return;
    }
    Session &s = it->second;
    changed();
    s.shapes += run.size();
    size_t added = 0;
    Figure *f = nullptr;
    try {
        f = &current_figure(s, time_ms);
        size_t taken = 0;
        size_t at = 0; // in run.bytes_
        while (taken < run.shapes_.size()) {
            if (f->shape_count >= max_shapes_per_figure) {
                counter(Counter::dropped_shapes) += run.shapes_.size() - taken;
                break;
            }
            size_t chunk = 0, offset = 0;
            locate_shape(f->shape_count, chunk, offset);
            if (chunk == f->chunks.size()) {
                const size_t capacity = first_chunk << chunk;
                f->chunks.push_back(new_chunk(chunk));
                added += block(capacity * sizeof(Shape));
            }
            // The records that fit the chunk go in one copy, then their bytes.
            const size_t n = std::min({(first_chunk << chunk) - offset,
                                       run.shapes_.size() - taken,
                                       max_shapes_per_figure - f->shape_count});
            Shape *to = f->chunks[chunk].get() + offset;
            std::memcpy(to, run.shapes_.data() + taken, n * sizeof(Shape));
            for (size_t i = 0; i < n; ++i) {
                if (to[i].data_size != 0) { // most shapes have none
                    to[i].data =
                        keep_bytes(*f, run.bytes_.data() + at, to[i].data_size, added);
                    at += to[i].data_size;
                }
            }
            // Published last: a snapshot taken from now on reads these shapes.
            f->shape_count += n;
            taken += n;
        }
    } catch (const std::bad_alloc &) {
        ++counter(Counter::out_of_memory); // the rest of the run is lost
    }
    if (f != nullptr) {
        f->bytes += added;
        bytes_ += added;
    }
    trim();
    run.clear();
}

// The commands a host may send with ExecuteCommand.
void Store::execute(Session &s, std::string_view command)
{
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
        ++removals_;
    };
    if (command == "clear") {
        const uint64_t id = s.id;
        drop_if([id](const Item &item) { return session_of(item.picture, item.figure) != id; });
        s.figure = nullptr;
        s.raster = 0;
    } else if (command == "clear all") {
        drop_if([](const Item &) { return false; });
        for (auto &entry : sessions_) {
            entry.second.figure = nullptr;
            entry.second.raster = 0;
        }
    } else if (command.substr(0, 6) == "title ") {
        s.title = valid_text(command.substr(6), max_name_bytes);
    } else if (command.substr(0, 6) == "label ") {
        s.label = valid_text(command.substr(6), max_name_bytes);
    } else {
        ++counter(Counter::unknown_commands);
    }
}

void Store::forget(const Item &item)
{
    if (item.picture) {
        if (item.picture == newest_picture_) {
            newest_picture_ = nullptr;
        }
        bytes_ -= block(item.picture->buffer.capacity()) + picture_overhead +
                  block(item.picture->label.size()) + (item.png ? block(item.png->size()) : 0);
        return;
    }
    bytes_ -= item.figure->bytes;
    item.figure->kept = false;
    const auto it = sessions_.find(item.figure->session);
    if (it != sessions_.end() && it->second.figure == item.figure) {
        it->second.figure = nullptr;
    }
}

// Drops the oldest items until the history fits, always keeping the newest.
void Store::trim()
{
    while (bytes_ > limit_ && items_.size() > 1) {
        const Item &oldest = items_.front();
        ++counter(oldest.picture ? Counter::dropped_pictures : Counter::dropped_figures);
        forget(oldest);
        items_.pop_front();
    }
}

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

std::shared_ptr<const std::string> Store::cached_png(uint64_t id) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (const Item &item : items_) {
        if (item.picture && item.picture->id == id) {
            return item.png;
        }
    }
    return nullptr;
}

void Store::cache_png(uint64_t id, std::shared_ptr<const std::string> png)
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (Item &item : items_) {
        if (item.picture && item.picture->id == id && !item.png) {
            bytes_ += block(png->size());
            item.png = std::move(png);
            trim();
            return;
        }
    }
}

FigureSnapshot Store::figure(uint64_t id) const
{
    FigureSnapshot snapshot;
    const std::lock_guard<std::mutex> hold(lock_);
    for (const Item &item : items_) {
        if (item.figure && item.figure->id == id) {
            snapshot.figure = item.figure;
            snapshot.chunks.assign(item.figure->chunks.begin(), item.figure->chunks.end());
            snapshot.count = item.figure->shape_count;
            break;
        }
    }
    return snapshot;
}

void Store::account_svg(Figure &f, long long delta)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (!f.kept) {
        return; // what left the history is no longer counted in it
    }
    f.bytes = static_cast<size_t>(static_cast<long long>(f.bytes) + delta);
    bytes_ = static_cast<size_t>(static_cast<long long>(bytes_) + delta);
    trim();
}

StatusSnapshot Store::status(size_t newest) const
{
    StatusSnapshot out;
    const std::lock_guard<std::mutex> hold(lock_);
    out.sessions.reserve(sessions_.size());
    for (const auto &entry : sessions_) {
        out.sessions.push_back(entry.second);
        out.sessions.back().figure = nullptr;
    }
    const size_t first = newest < items_.size() ? items_.size() - newest : 0;
    for (size_t i = first; i < items_.size(); ++i) {
        const Item &item = items_[i];
        if (item.picture) {
            out.pictures.push_back(item.picture);
        } else {
            const Figure &f = *item.figure;
            out.figures.push_back(
                {f.id, f.session, f.seq, f.picture, f.shape_count, f.time_ms, f.label});
        }
    }
    out.counters = counters_;
    out.history_bytes = bytes_;
    out.history_limit = limit_;
    out.version = version_;
    out.items = items_.size();
    return out;
}

TimelineSnapshot Store::timeline(uint64_t after) const
{
    TimelineSnapshot out;
    const std::lock_guard<std::mutex> hold(lock_);
    const auto seq = [](const Item &i) { return i.picture ? i.picture->seq : i.figure->seq; };
    // Items are in seq order: the new ones are a tail.
    const auto from = std::partition_point(items_.begin(), items_.end(),
                                           [&](const Item &i) { return seq(i) <= after; });
    for (auto it = from; it != items_.end(); ++it) {
        if (it->picture) {
            out.pictures.push_back(it->picture);
        } else {
            const Figure &f = *it->figure;
            out.figures.push_back(
                {f.id, f.session, f.seq, f.picture, f.shape_count, f.time_ms, f.label});
        }
    }
    for (const auto &entry : sessions_) {
        const Figure *f = entry.second.figure.get();
        if (f != nullptr && f->seq <= after) {
            out.growing.emplace_back(f->id, f->shape_count);
        }
    }
    out.first = items_.empty() ? next_seq_ : seq(items_.front());
    out.removals = removals_;
    out.version = version_;
    return out;
}

} // namespace server
