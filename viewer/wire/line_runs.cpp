#include "wire/line_runs.h"

#include <cstring>

namespace wire {
namespace {

// Words go in and out as they lie in memory, which is the wire's order here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is little-endian");

uint32_t word_at(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void put_word(uint8_t *&p, uint32_t w)
{
    std::memcpy(p, &w, sizeof w);
    p += sizeof w;
}

// A DrawLine message as it lies in a batch: its length, its kind, then
// x1 y1 x2 y2 width colour.
constexpr size_t line_words = 8;
constexpr size_t line_frame = 4 * line_words;
static_assert(line_frame == sizeof(ScalarMessage<6>), "a DrawLine is six scalars");

struct Segment {
    uint32_t x1, y1, x2, y2, width, color;
};

// The line of a DrawLine message at p, which holds at least line_frame bytes.
inline bool read_line(const uint8_t *p, Segment &s)
{
    uint32_t w[line_words];
    std::memcpy(w, p, sizeof w);
    s = {w[2], w[3], w[4], w[5], w[6], w[7]};
    return w[0] == line_frame - length_size && w[1] == static_cast<uint32_t>(Kind::DrawLine);
}

inline bool same_pen(const Segment &a, const Segment &b)
{
    return a.width == b.width && a.color == b.color;
}

inline bool joins(const Segment &a, const Segment &b)
{
    return same_pen(a, b) && b.x1 == a.x2 && b.y1 == a.y2;
}

// Writes lines (two or more) DrawLine messages from in as one message at out;
// returns the end of what it wrote.
uint8_t *put_run(const uint8_t *in, size_t lines, bool connected, uint8_t *out)
{
    const size_t items = connected ? lines + 1 : lines;
    const size_t array = items * 4 * ints_per_item(connected ? Kind::path_run : Kind::line_run);
    put_word(out, static_cast<uint32_t>(4 * 5 + array)); // kind, 3 scalars, the array's length
    put_word(out, static_cast<uint32_t>(connected ? Kind::path_run : Kind::line_run));
    put_word(out, static_cast<uint32_t>(items));
    put_word(out, word_at(in + 4 * 6)); // width
    put_word(out, word_at(in + 4 * 7)); // colour
    put_word(out, static_cast<uint32_t>(array));
    if (connected) {
        std::memcpy(out, in + 4 * 2, 8); // the first line's start
        out += 8;
        for (size_t i = 0; i < lines; ++i, out += 8) {
            std::memcpy(out, in + line_frame * i + 4 * 4, 8);
        }
    } else {
        for (size_t i = 0; i < lines; ++i, out += 16) {
            std::memcpy(out, in + line_frame * i + 4 * 2, 16);
        }
    }
    return out;
}

// What compact_lines() writes: the runs, and between them the batch's bytes
// that stay as they are, copied a stretch at a time.
struct Output {
    uint8_t *out;
    const uint8_t *kept; // where the stretch not copied yet begins
    bool any_run = false;

    void copy_kept(const uint8_t *to)
    {
        std::memcpy(out, kept, static_cast<size_t>(to - kept));
        out += to - kept;
        kept = to;
    }
    // count DrawLine messages from first: a run, or a line alone, which
    // stays in the stretch.
    void run(const uint8_t *first, size_t count, bool connected)
    {
        if (count < 2) {
            return;
        }
        copy_kept(first);
        out = put_run(first, count, connected, out);
        kept = first + line_frame * count;
        any_run = true;
    }
};

} // namespace

LineRun to_line_run(const Message &m)
{
    // Scalars: the count, the width, the colour; the items are the array.
    return {Ints{m.blob, m.blob_size / 4}, m.kind == Kind::path_run, m.int_at(1), m.scalars[2]};
}

uint64_t calls_in(const Message &m)
{
    return is_run(m.kind) && check_arguments(m) == nullptr ? to_line_run(m).lines() : 1;
}

uint64_t calls_in_frame(const uint8_t *frame)
{
    const auto kind = static_cast<Kind>(word_at(frame + length_size));
    if (!is_run(kind)) {
        return 1;
    }
    const uint32_t items = word_at(frame + length_size + 4);
    return kind == Kind::path_run && items != 0 ? items - 1 : items;
}

size_t compact_lines(const uint8_t *in, size_t size, uint8_t *out)
{
    Output o{out, in};
    // The lines waiting to go as one run: from first, lines of them, the last
    // one last; chained or separate once there are two.
    const uint8_t *first = nullptr;
    size_t lines = 0;
    bool connected = false;
    Segment last{};
    size_t at = 0;
    while (at < size) {
        Segment line;
        if (size - at >= line_frame && read_line(in + at, line)) {
            const bool chained = lines != 0 && joins(last, line);
            if (lines != 0 && lines < max_run_lines && same_pen(last, line) &&
                (lines == 1 || connected == chained)) {
                connected = chained;
                ++lines;
            } else if (lines >= 2 && !connected && chained) {
                // A chain begins with the last of these separate lines: it
                // goes with the chain, as points.
                o.run(first, lines - 1, false);
                first = in + at - line_frame;
                lines = 2;
                connected = true;
            } else {
                o.run(first, lines, connected);
                first = in + at;
                lines = 1;
            }
            last = line;
            at += line_frame;
            continue;
        }
        o.run(first, lines, connected);
        lines = 0;
        // Anything else stays as it is; a length that makes no sense (never
        // in a batch the client made) takes the rest along.
        size_t frame = size - at;
        if (frame >= length_size) {
            const uint64_t whole = uint64_t{length_size} + word_at(in + at);
            frame = whole < frame ? static_cast<size_t>(whole) : frame;
        }
        at += frame;
    }
    o.run(first, lines, connected);
    if (!o.any_run) {
        return 0;
    }
    o.copy_kept(in + size);
    return static_cast<size_t>(o.out - out);
}

} // namespace wire
