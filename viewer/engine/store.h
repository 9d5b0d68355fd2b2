// What the viewer keeps: sessions, and the history of each session as pictures
// (one per raster) and figures (the vector calls between two rasters), in
// arrival order, within a memory limit (oldest items dropped first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_buffer.h"
#include "protocol.h"

namespace pbview {

struct Picture {
    Picture() = default;
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    ~Picture() { FrameBuffer::recycle(std::move(frame)); }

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
    // The frame the raster came in, kept whole rather than copied; the pixels
    // are size bytes at offset, as sent: rows bottom-up, padded to 4 bytes.
    FrameBuffer frame;
    size_t offset = 0;
    size_t size = 0;

    const uint8_t *pixels() const { return frame.data() + offset; }
    // FNV-1a of the pixels, worked out when first asked for: hashing a large
    // raster takes several times as long as receiving it.
    uint64_t checksum() const;

  private:
    mutable std::once_flag checksum_once_;
    mutable uint64_t checksum_ = 0;
};

struct Shape {
    pbv::Kind kind;
    std::vector<int32_t> values; // the scalars in order, then the array's values
    std::string text;
};

struct Figure {
    uint64_t id = 0;
    uint64_t session = 0;
    uint64_t seq = 0;
    int64_t time_ms = 0;
    uint64_t picture = 0; // the raster of the session these calls follow, 0 for none
    std::vector<Shape> shapes;
    size_t bytes = 0;
};

struct Session {
    uint64_t id = 0;
    std::string client;
    std::string peer;
    std::string title;
    bool open = true;
    uint64_t pictures = 0;          // rasters accepted, whether still kept or not
    uint64_t shapes = 0;            // vector calls accepted
    // What the client dropped before this connection, as its hello says.
    uint64_t dropped_calls = 0;
    uint64_t dropped_bytes = 0;
    std::shared_ptr<Figure> figure; // the figure that vector calls go to now
    uint64_t raster = 0;            // the last raster, until a clear
};

class Store {
  public:
    explicit Store(size_t history_limit) : limit_(history_limit) {}

    uint64_t open_session(const std::string &client, const std::string &peer,
                          uint64_t dropped_calls = 0, uint64_t dropped_bytes = 0);
    void close_session(uint64_t session);

    // Applies a well-formed message of a session, decoded from frame. Returns
    // the new picture for a raster, which then holds frame (left empty), null
    // otherwise; a message with bad arguments is counted and changes nothing.
    std::shared_ptr<const Picture> apply(uint64_t session, const pbv::Message &message,
                                         FrameBuffer &frame);

    void count_rejected_stream();

    // The state as JSON; newest limits the pictures and figures listed to the
    // newest items of the history ("items" tells how many there are).
    std::string status_json(size_t newest = SIZE_MAX) const;
    std::shared_ptr<const Picture> picture(uint64_t id) const;
    // The figure as SVG, or empty when there is none of that id.
    std::string figure_svg(uint64_t id) const;
    // A copy of the figure's shapes and the raster they follow; false when
    // there is no figure of that id.
    bool figure_shapes(uint64_t id, std::vector<Shape> &shapes, uint64_t &picture) const;

  private:
    struct Item {
        std::shared_ptr<const Picture> picture;
        std::shared_ptr<Figure> figure;
    };

    void add_shape(Session &s, const pbv::Message &m);
    void execute(Session &s, std::string_view command);
    void forget(const Item &item);
    void trim();

    mutable std::mutex lock_;
    size_t limit_;
    size_t bytes_ = 0;
    std::map<uint64_t, Session> sessions_;
    std::deque<Item> items_;
    uint64_t next_session_ = 1;
    uint64_t next_picture_ = 1;
    uint64_t next_figure_ = 1;
    uint64_t next_seq_ = 1;
    uint64_t version_ = 0;
    uint64_t dropped_pictures_ = 0;
    uint64_t dropped_figures_ = 0;
    uint64_t dropped_shapes_ = 0;
    uint64_t unknown_commands_ = 0;
    uint64_t rejected_streams_ = 0;
    uint64_t rejected_messages_ = 0;
};

// Bytes of one COLORREF value as an HTML colour, #RRGGBB.
std::string css_colour(uint32_t colorref);

} // namespace pbview
