// Calls by name: a decoded message as the call it stands for, one struct per
// kind with its arguments named as in the entry list, so nothing past this
// point reads an argument by its position. Views point into the message's
// body; copy what must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "wire/protocol.h"

namespace wire {

// int32 values of an array argument, little-endian on the wire, read one by one.
struct Ints {
    const uint8_t *bytes = nullptr;
    size_t count = 0; // int32 values, not items

    int32_t operator[](size_t i) const
    {
        const uint8_t *p = bytes + 4 * i;
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16 |
                                    static_cast<uint32_t>(p[3]) << 24);
    }
};

struct Hello {
    uint32_t version;
    std::string_view client;
    // What the client could not deliver since its previous connection.
    uint64_t dropped_calls;
    uint64_t dropped_bytes;
};
struct Goodbye {};
struct FileImage {
    std::string_view path;
    int32_t x, y;
};
struct MemImage {
    int32_t format, x, y, width, height;
    float dpi_x, dpi_y;
    const uint8_t *pixels;
    size_t size;
};
struct Line {
    int32_t x1, y1, x2, y2, width;
    uint32_t color;
};
struct Lines { // a polyline through points.count / 2 points
    Ints points;
    int32_t width;
    uint32_t color;
};
struct Lines2 { // points.count / 4 segments: x1 y1 x2 y2 each
    Ints segments;
    int32_t width;
    uint32_t color;
};
struct Rect {
    int32_t x1, y1, x2, y2, filled;
    uint32_t border_color, fill_color;
};
struct Rects { // rects.count / 4 rectangles: x1 y1 x2 y2 each
    Ints rects;
    int32_t filled;
    uint32_t border_color, fill_color;
};
struct Circle {
    int32_t x, y, radius, width;
    uint32_t color;
};
struct Point {
    int32_t x, y;
    uint32_t color;
};
struct Points {
    Ints points;
    uint32_t color;
};
struct String {
    int32_t x, y;
    std::string_view text;
    uint32_t color;
};
struct Command {
    std::string_view command;
};

using Call = std::variant<Hello, Goodbye, FileImage, MemImage, Line, Lines, Lines2, Rect, Rects,
                          Circle, Point, Points, String, Command>;

// The call of a message that decode() accepted and check_arguments() passed
// (arrays then hold exactly their count of items). A welcome, which only the
// viewer sends, reads as a Hello; an acknowledgement as a Goodbye (read it
// with to_ack()), and so does a run of lines (line_runs.h).
Call to_call(const Message &message);

// What an acknowledgement says: the calls, and the bytes of their messages,
// that the viewer has taken from the connection since the hello.
struct Ack {
    uint64_t calls;
    uint64_t bytes;
};
Ack to_ack(const Message &message);

} // namespace wire
