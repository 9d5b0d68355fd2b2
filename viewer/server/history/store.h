// The history: sessions, and what each session drew as pictures (one per
// raster) and figures (the vector calls between two rasters), in arrival
// order, within a memory limit (oldest items dropped first), with the counters
// of everything refused or dropped.
//
// One lock guards it, held only to change the history or to copy what a
// response needs: PNG, SVG and JSON are made from those copies outside it, so
// that nothing a page asks for holds a receiving connection.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/history/counters.h"
#include "server/ingest/message_buffer.h"
#include "wire/calls.h"
#include "wire/line_runs.h"

namespace server {

struct Picture {
    Picture() = default;
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    ~Picture() { MessageBuffer::recycle(std::move(buffer)); }

    uint64_t id = 0;
    uint64_t session = 0;
    uint64_t seq = 0; // arrival order among all items
    int32_t format = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    float dpi_x = 0;
    float dpi_y = 0;
    int64_t time_ms = 0; // since the epoch
    std::string label;   // from "label TEXT" before it, or empty
    // The message the raster came in, kept whole rather than copied; the pixels
    // are size bytes at offset, as sent: rows bottom-up, padded to 4 bytes.
    MessageBuffer buffer;
    size_t offset = 0;
    size_t size = 0;

    const uint8_t *pixels() const { return buffer.data() + offset; }
    // FNV-1a of the pixels, worked out when first asked for: hashing a large
    // raster takes several times as long as receiving it.
    uint64_t checksum() const;

  private:
    mutable std::once_flag checksum_once_;
    mutable uint64_t checksum_ = 0;
};

// One vector call as kept: a fixed-size record of its kind and its scalars
// as they came (in parameter order, the array's count among them), with its
// text or array in the figure's arena. Read it by name through call(), as
// the entry's arguments.
constexpr size_t max_shape_scalars = 7; // DrawRect's
struct Shape {
    wire::Kind kind;
    uint32_t scalar_count;
    uint32_t scalars[max_shape_scalars];
    uint32_t data_size;  // bytes of its text (valid_text, as kept) or array
    const uint8_t *data; // in the figure's arena; null when there is none

    wire::Call call() const;
    // Its text, for a kind that has one; empty otherwise.
    std::string_view text() const;
    // Its array of int32 values, for a kind that has one; empty otherwise.
    wire::Ints coords() const;
};
static_assert(std::is_trivially_default_constructible_v<Shape>,
              "a chunk of records is allocated without touching its memory");

// Vector calls of one session waiting to be kept together, under one lock:
// their records, and their texts and arrays copied out of the messages they
// came in (a message's memory is reused for the next one).
class ShapeRun {
  public:
    // The kinds a figure keeps.
    static bool keeps(wire::Kind kind)
    {
        switch (kind) {
        case wire::Kind::DrawFileImage:
        case wire::Kind::DrawLine:
        case wire::Kind::DrawLines:
        case wire::Kind::DrawLines2:
        case wire::Kind::DrawRect:
        case wire::Kind::DrawRects:
        case wire::Kind::DrawCircle:
        case wire::Kind::DrawPoint:
        case wire::Kind::DrawPoints:
        case wire::Kind::DrawString:
        case wire::Kind::line_run:
        case wire::Kind::path_run:
            return true;
        default:
            return false;
        }
    }
    // Adds a vector call whose arguments check_arguments() passed.
    // time_ms: its arrival, ms since the epoch (-1: now).
    // A run of lines adds each as the DrawLine call it stands for.
    void add(const wire::Message &message, int64_t time_ms);
    bool empty() const { return shapes_.empty(); }
    size_t size() const { return shapes_.size(); }
    // Bytes of texts and arrays held.
    size_t bytes() const { return bytes_.size(); }
    void clear();

  private:
    friend class Store;
    void add_lines(const wire::LineRun &lines, int64_t time_ms);

    std::vector<Shape> shapes_; // data null until kept: their bytes lie in order in bytes_
    std::vector<uint8_t> bytes_;
    int64_t time_ms_ = -1; // of the first
};

// A figure's records go in chunks that never move once allocated, chunk k
// holding first_chunk << k of them: a snapshot (the chunk pointers and a
// count) is read outside the lock while later calls are appended past its
// count, and a small figure costs a small chunk. Texts and arrays go in
// blocks of the figure's arena, which likewise never move or shrink.
constexpr size_t first_chunk = 16;
// The chunk of shape i, and its place in it.
inline void locate_shape(size_t i, size_t &chunk, size_t &offset)
{
    const size_t j = i / first_chunk + 1; // chunk k holds j in [2^k, 2^(k+1))
    chunk = 0;
    while ((j >> (chunk + 1)) != 0) {
        ++chunk;
    }
    offset = i - first_chunk * ((size_t{1} << chunk) - 1);
}

struct Figure {
    uint64_t id = 0;
    uint64_t session = 0;
    uint64_t seq = 0;
    int64_t time_ms = 0;
    uint64_t picture = 0; // the raster of the session these calls follow, 0 for none
    std::string label;    // a buffer of calls alone (no raster) may be named too
    size_t shape_count = 0;
    std::vector<std::shared_ptr<Shape[]>> chunks;
    std::vector<std::unique_ptr<uint8_t[]>> arena;
    uint8_t *arena_at = nullptr; // the free part of the newest block
    size_t arena_left = 0;
    size_t bytes = 0; // what its shapes and their cached SVG take in the history
    bool kept = true; // false once it has left the history

    // The last SVG made of it, for shapes_in_svg shapes; guarded by render_lock,
    // which one request holds while it renders, so that several asking for the
    // same figure render it once.
    std::mutex render_lock;
    std::shared_ptr<const std::string> svg;
    size_t shapes_in_svg = 0;
};

// What a figure's SVG is made from: its shapes up to count.
struct FigureSnapshot {
    std::shared_ptr<Figure> figure; // null when there is none of the id asked for
    std::vector<std::shared_ptr<const Shape[]>> chunks;
    size_t count = 0;

    const Shape &operator[](size_t i) const
    {
        size_t chunk = 0, offset = 0;
        locate_shape(i, chunk, offset);
        return chunks[chunk].get()[offset];
    }
};

struct Session {
    uint64_t id = 0;
    std::string client;
    std::string peer;
    std::string title;
    std::string label;  // names the session's next buffer, then is cleared
    int64_t start_ms = 0; // since the epoch
    bool open = true;
    uint64_t pictures = 0;          // rasters accepted, whether still kept or not
    uint64_t shapes = 0;            // vector calls accepted
    // What the client dropped before this connection, as its hello says.
    uint64_t dropped_calls = 0;
    uint64_t dropped_bytes = 0;
    bool shared_memory = false;     // its calls come through a ring, not the socket
    std::shared_ptr<Figure> figure; // the figure that vector calls go to now
    uint64_t raster = 0;            // the last raster, until a clear
};

// What /status shows, copied under the lock.
struct StatusSnapshot {
    struct FigureRow {
        uint64_t id, session, seq, picture;
        size_t shapes;
        int64_t time_ms;
        std::string label;
    };
    std::vector<Session> sessions; // without their figures
    std::vector<std::shared_ptr<const Picture>> pictures;
    std::vector<FigureRow> figures;
    std::array<uint64_t, static_cast<size_t>(Counter::count)> counters{};
    size_t history_bytes = 0;
    size_t history_limit = 0;
    uint64_t version = 0;
    size_t items = 0;
};

// The kept items from a point on, for a page's timeline, copied under the lock.
struct TimelineSnapshot {
    std::vector<std::shared_ptr<const Picture>> pictures; // with figures, by seq
    std::vector<StatusSnapshot::FigureRow> figures;
    std::vector<std::pair<uint64_t, size_t>> growing; // figures of open sessions: id, shapes
    uint64_t first = 0;    // seq of the oldest item kept
    uint64_t removals = 0; // clears so far: items gone from the middle
    uint64_t version = 0;
};

// The newest state, for telling pages of changes, copied under the lock.
struct Latest {
    uint64_t version = 0;
    uint64_t seq = 0;                       // of the newest item made, kept or not
    std::shared_ptr<const Picture> picture; // the newest picture kept, if any
};

// Client names, titles and labels are cut to this many bytes.
constexpr size_t max_name_bytes = 200;
// More vector calls than this in one figure are counted, not kept: a host
// looping on DrawPoint must not fill the history with one figure.
constexpr size_t max_shapes_per_figure = 200000;
// No PNG is made wider or taller than this: libpng, which most viewers of
// the files use, reads none larger by default.
constexpr int32_t max_png_side = 1000000;

class Store {
  public:
    explicit Store(size_t history_limit) : limit_(history_limit) {}

    size_t history_limit() const { return limit_; }

    // dropped_calls and dropped_bytes: what the client lost before this
    // connection, as its hello says.
    // time_ms: milliseconds since the epoch of the arrival (a recording
    // replayed gives its own); -1 means now.
    uint64_t open_session(std::string_view client, const std::string &peer,
                          uint64_t dropped_calls = 0, uint64_t dropped_bytes = 0,
                          int64_t time_ms = -1);
    void close_session(uint64_t session);
    // The session's calls come through shared memory.
    void note_shared_memory(uint64_t session);

    // Applies a well-formed raster or command of a session, decoded from
    // buffer. Returns the new picture for a raster, which then holds buffer
    // (left empty) if its pixels lie there, null otherwise; a call with bad
    // arguments is counted and changes nothing. Without memory for it, the
    // call is dropped and counted: nothing throws. Vector calls go through
    // add_shapes().
    std::shared_ptr<const Picture> apply(uint64_t session, const wire::Call &call,
                                         MessageBuffer &buffer, int64_t time_ms = -1);
    // Keeps the vector calls of run in the session's figure, in order, as one
    // change, and empties run. Without memory for them, they are dropped and
    // counted: nothing throws.
    void add_shapes(uint64_t session, ShapeRun &run);

    // Waits until the version is no longer seen or the timeout passes; returns
    // the version then. For pushing changes to pages: one waiter tells them all.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const;
    Latest latest() const;
    // The kept items with seq > after, and the figures still growing.
    TimelineSnapshot timeline(uint64_t after) const;

    void count(Counter counter);

    StatusSnapshot status(size_t newest) const;
    std::shared_ptr<const Picture> picture(uint64_t id) const;
    FigureSnapshot figure(uint64_t id) const;

    // A picture's PNG, kept with it within the history limit; null when the
    // picture is gone (or was never encoded).
    std::shared_ptr<const std::string> cached_png(uint64_t id) const;
    void cache_png(uint64_t id, std::shared_ptr<const std::string> png);
    // Counts the SVG just cached in figure (its size changed by delta bytes)
    // in the history; called with the figure's render_lock held.
    void account_svg(Figure &figure, long long delta);

  private:
    struct Item {
        std::shared_ptr<const Picture> picture;
        std::shared_ptr<Figure> figure;
        std::shared_ptr<const std::string> png; // the picture's, once asked for
    };

    std::shared_ptr<const Picture> add_picture(uint64_t session, const wire::MemImage &image,
                                               MessageBuffer &buffer, int64_t time_ms);
    Figure &current_figure(Session &s, int64_t time_ms);
    // Copies size bytes into the figure's arena; what it allocated is added to added.
    const uint8_t *keep_bytes(Figure &f, const uint8_t *bytes, size_t size, size_t &added);
    void changed(); // under lock_: a new version, told to those waiting
    void execute(Session &s, std::string_view command);
    void forget(const Item &item);
    void trim();
    uint64_t &counter(Counter c) { return counters_[static_cast<size_t>(c)]; }

    mutable std::mutex lock_;
    mutable std::condition_variable changes_;
    size_t limit_;
    size_t bytes_ = 0;
    std::map<uint64_t, Session> sessions_;
    std::deque<Item> items_;
    std::shared_ptr<const Picture> newest_picture_; // kept, or null
    uint64_t next_session_ = 1;
    uint64_t next_picture_ = 1;
    uint64_t next_figure_ = 1;
    uint64_t next_seq_ = 1;
    uint64_t version_ = 0;
    uint64_t removals_ = 0;
    std::array<uint64_t, static_cast<size_t>(Counter::count)> counters_{};
};

} // namespace server
