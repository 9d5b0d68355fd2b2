// Runs of lines: consecutive DrawLine calls of one width and colour, sent as
// one message from version 5 on (protocol.h). A client rewrites its batch
// into runs as the batch goes out (compact_lines); the viewer reads a run
// back as the DrawLine calls it stands for (LineRun), so past the connection
// each line is still a call of its own: counted, kept, logged and recorded
// as one.
//
// Two encodings, both with DrawLines' arguments (items, count, width,
// colour): line_run, each line as its four coordinates (16 bytes, against a
// DrawLine's 32); path_run, when each line starts where the one before it
// ended (a curve), the first line's start and then each line's end (8 bytes
// a line). A line alone stays a DrawLine, and every other message is copied
// as it is, in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/calls.h"
#include "wire/protocol.h"

namespace wire {

// The lines of a run message, read by index.
struct LineRun {
    Ints coords;
    bool connected = false; // path_run: points, each line from one to the next
    int32_t width = 0;
    uint32_t color = 0;

    size_t lines() const { return connected ? coords.count / 2 - 1 : coords.count / 4; }
    Line operator[](size_t i) const
    {
        const size_t at = connected ? 2 * i : 4 * i;
        return {coords[at], coords[at + 1], coords[at + 2], coords[at + 3], width, color};
    }
};

// The run of a line_run or path_run message that check_arguments() passed.
LineRun to_line_run(const Message &m);

// The calls a message stands for: a run's lines (check_arguments() passed),
// else 1.
uint64_t calls_in(const Message &m);

// The same of a whole message (its length first) in a batch the client made,
// from its kind and its first scalar.
uint64_t calls_in_frame(const uint8_t *frame);

// Rewrites whole messages, as a client's batch holds them, into out: each run
// of two or more DrawLine calls of one width and colour (up to max_run_lines)
// becomes a run message, all else is copied. out holds size bytes: the result
// is never longer. Returns the bytes written, or 0 when there is no run to
// make (out untouched: the messages go as they are).
size_t compact_lines(const uint8_t *in, size_t size, uint8_t *out);

} // namespace wire
