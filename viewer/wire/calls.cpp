/*
 * Turns a message that decode() accepted into the Call it stands for. A Scalars cursor hands out
 * the message's scalars in parameter order, and each case of to_call() pulls exactly as many as
 * its kind has. Texts and arrays come from the message's text and blob fields, not from the
 * cursor. to_ack() reads an acknowledgement's two 64-bit counts the same way.
 */
#include "wire/calls.h"

namespace wire {
namespace {

// The one place that knows where each argument sits among a kind's scalars:
// in parameter order, the array (when there is one) left out.
struct Scalars {
    const Message &m;
    // Index of the next scalar to hand out; each read advances it by one, so the order of calls in
    // a case must follow the kind's parameter order.
    size_t next = 0;

    int32_t i() { return m.int_at(next++); }
    uint32_t u() { return m.scalars[next++]; }
    float f() { return m.float_at(next++); }
    // A 64-bit count, as two scalars: the low half first.
    uint64_t wide()
    {
        const uint64_t low = u();
        // Example: scalars 5 then 1 give 5 | 1 << 32 = 4294967301.
        return low | uint64_t{u()} << 32;
    }
};

Ints ints(const Message &m)
{
    // Counts int32 values, not items: a 32-byte blob gives 8.
    return Ints{m.blob, m.blob_size / 4};
}

} // namespace

Call to_call(const Message &m)
{
    Scalars a{m};
    switch (m.kind) {
    case Kind::CreateDotGazerEngine: {
        const uint32_t version = a.u();
        const uint64_t dropped_calls = a.wide();
        // Braced initialisers run left to right, so this second wide() reads the bytes pair after
        // dropped_calls.
        return Hello{version, m.text, dropped_calls, a.wide()};
    }
    case Kind::welcome:
        // A welcome's second scalar, the session id, is left unread; it has no text, so the view
        // is empty and the loss counts are 0.
        return Hello{a.u(), m.text, 0, 0};
    case Kind::DestroyEngine:
    case Kind::ack:
    case Kind::offer:
    case Kind::ring_taken:
    case Kind::line_run: // many calls: read with to_line_run() (line_runs.h)
    case Kind::path_run:
    case Kind::entry_count:
        return Goodbye{};
    case Kind::DrawFileImage: {
        const int32_t x = a.i();
        return FileImage{m.text, x, a.i()};
    }
    case Kind::DrawMemImage: {
        MemImage r{};
        r.format = a.i();
        r.x = a.i();
        r.y = a.i();
        r.width = a.i();
        r.height = a.i();
        r.dpi_x = a.f();
        r.dpi_y = a.f();
        r.pixels = m.blob;
        r.size = m.blob_size;
        return r;
    }
    case Kind::DrawLine: {
        Line r{};
        r.x1 = a.i();
        r.y1 = a.i();
        r.x2 = a.i();
        r.y2 = a.i();
        r.width = a.i();
        r.color = a.u();
        return r;
    }
    case Kind::DrawLines:
    case Kind::DrawLines2: {
        (void)a.i(); // the count, which the array's length already tells
        const int32_t width = a.i();
        const uint32_t color = a.u();
        if (m.kind == Kind::DrawLines) {
            return Lines{ints(m), width, color};
        }
        return Lines2{ints(m), width, color};
    }
    case Kind::DrawRect: {
        Rect r{};
        r.x1 = a.i();
        r.y1 = a.i();
        r.x2 = a.i();
        r.y2 = a.i();
        r.filled = a.i();
        r.border_color = a.u();
        r.fill_color = a.u();
        return r;
    }
    case Kind::DrawRects: {
        (void)a.i(); // count
        Rects r{};
        r.rects = ints(m);
        r.filled = a.i();
        r.border_color = a.u();
        r.fill_color = a.u();
        return r;
    }
    case Kind::DrawCircle: {
        Circle r{};
        r.x = a.i();
        r.y = a.i();
        r.radius = a.i();
        r.width = a.i();
        r.color = a.u();
        return r;
    }
    case Kind::DrawPoint: {
        const int32_t x = a.i();
        const int32_t y = a.i();
        return Point{x, y, a.u()};
    }
    case Kind::DrawPoints: {
        (void)a.i(); // count
        return Points{ints(m), a.u()};
    }
    case Kind::DrawString: {
        const int32_t x = a.i();
        const int32_t y = a.i();
        return String{x, y, m.text, a.u()};
    }
    case Kind::ExecuteCommand:
        return Command{m.text};
    }
    // Any kind the switch does not name reads as a Goodbye.
    return Goodbye{};
}

Ack to_ack(const Message &m)
{
    Scalars a{m};
    // Four scalars: calls low and high, then bytes low and high.
    const uint64_t calls = a.wide();
    return Ack{calls, a.wide()};
}

} // namespace wire
