// The viewer's wire format, shared by the client library and pbview.
//
// Each message is a 32-bit little-endian length (the bytes that follow
// it, at least 4 and at most max_body), then the body: a 32-bit kind, then the
// arguments of the call in parameter order, the engine handle left out (the
// connection names the engine). Scalars (int32, uint32 colours, float bits) are
// 4 bytes each; a text is a 32-bit length and its bytes (no terminator); the
// one raw array of a call (pixels, or int32 coordinates) goes last, as a 32-bit
// length and its bytes, so a client sends it straight from the caller's memory.
// Everything is little-endian.
//
// Kinds follow the client's entry list: each entry is one kind, in list order.
// CreateDotGazerEngine is the hello: the version, the client name, then the
// calls and the bytes the client dropped since its previous connection (each
// as two 32-bit halves, low first). The viewer answers it with a welcome
// (the version it will speak, the client's, and the session id). From
// version 3 on it then acknowledges, now and then, what it has taken from
// the connection: the calls and the bytes of their messages since the hello,
// each as two halves, counted from the start (so an acknowledgement left
// unsent is made up by the next). A client of version 2 hears nothing after
// the welcome.
//
// From version 4 on, the welcome is followed by an offer: the name of a
// shared-memory ring (ring.h) and its size, or an empty name. A client
// answers a named offer with ring_taken (1: its bytes go through the ring
// from then on, the socket carrying only bells that wake the viewer; 0: they
// stay on the socket), before anything else.
//
// From version 5 on, a client may send runs of DrawLine calls of one width
// and colour as one message (line_runs.h): each line still counts as a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plot_bridge_client.h"

namespace wire {

enum class Kind : uint32_t {
#define PBV_KIND(name, params, args) name,
    PB_CLIENT_ENTRIES(PBV_KIND)
#undef PBV_KIND
        entry_count,
    welcome = 0x100,
    ack = 0x101,
    offer = 0x102,
    ring_taken = 0x103,
    line_run = 0x104, // DrawLine calls, as segments: x1 y1 x2 y2 each
    path_run = 0x105, // DrawLine calls, each starting where the one before ended
};

// The version this client speaks, and the oldest a viewer still takes.
constexpr uint32_t protocol_version = 5;
constexpr uint32_t first_protocol_version = 2;
// The first version whose viewer acknowledges.
constexpr uint32_t acks_from_version = 3;
// The first version that is offered a ring.
constexpr uint32_t ring_from_version = 4;
constexpr size_t length_size = 4;
// The largest body a message may declare: any raster whose size fits the int32
// size argument, with the call's other fields.
constexpr uint32_t max_body = 0x80000000u + 4096u;
static_assert(max_body > uint64_t{INT32_MAX} + 4 + 4 * 12 + 4, "the largest raster fits");
constexpr size_t max_scalars = 12;
// The most lines a run may hold: a run of 8 or 16 KiB is read where it lies
// among the messages around it (a larger one would land in memory of its
// own), and the viewer's records of its lines stay bounded.
constexpr uint32_t max_run_lines = 1024;
// The welcome's body: its kind, the version and the session id.
constexpr uint32_t welcome_scalars = 2;
constexpr uint32_t welcome_body_size = 4 + 4 * welcome_scalars;
// An acknowledgement's body: its kind, the calls and the bytes (two halves each).
constexpr uint32_t ack_scalars = 4;
constexpr uint32_t ack_body_size = 4 + 4 * ack_scalars;

// What only the viewer sends, or only the handshake: a client that sends it
// among its calls breaks its stream.
inline bool sent_by_viewer(Kind kind)
{
    return kind == Kind::welcome || kind == Kind::ack || kind == Kind::offer;
}
inline bool handshake_only(Kind kind)
{
    return kind == Kind::CreateDotGazerEngine || kind == Kind::ring_taken || sent_by_viewer(kind);
}
// A run of DrawLine calls (line_runs.h).
inline bool is_run(Kind kind)
{
    return kind == Kind::line_run || kind == Kind::path_run;
}

// The arguments of a kind, one letter each in parameter order: i int32,
// u uint32, f float, s text, p raw bytes, a int32 array. The raw bytes or
// array are always followed by the scalar that sizes them.
const char *signature(Kind kind);
const char *name(Kind kind);
bool known(uint32_t kind);

// int32 values per item of an array argument (2 for points, 4 for segments and
// rectangles); 0 for kinds without one. A run's items are its segments or its
// points.
uint32_t ints_per_item(Kind kind);

// Bytes of one padded row of a raster (format 2 grey, format 1 bit); 0 for an
// unknown format or a negative width.
uint64_t row_bytes(int32_t format, int32_t width);

struct Message {
    Kind kind = Kind::entry_count;
    uint32_t scalars[max_scalars] = {};
    size_t scalar_count = 0;
    std::string_view text;
    const uint8_t *blob = nullptr;
    size_t blob_size = 0;

    int32_t int_at(size_t i) const { return static_cast<int32_t>(scalars[i]); }
    float float_at(size_t i) const;
};

// The message of a call, without its raw bytes: those follow it on the wire.
// scalars are in parameter order; text may be null (sent empty). False when the
// scalar count does not fit the kind or the message would pass max_body.
bool encode(Kind kind, const uint32_t *scalars, size_t scalar_count, const char *text,
            size_t blob_size, std::vector<uint8_t> &head);

// The argument types that travel as one 32-bit word.
template <typename T>
constexpr bool is_scalar_v =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, float>;

// The message of a call whose arguments are all scalars (no text, no array),
// made without encode()'s general walk: the same bytes, built in place as
// 32-bit words. This is the client's hot path (a line, a rectangle).
template <size_t N> struct ScalarMessage {
    static_assert(N <= max_scalars, "a kind has at most max_scalars scalars");
    uint32_t words[2 + N];
};

inline uint32_t scalar_word(int32_t v)
{
    return static_cast<uint32_t>(v);
}
inline uint32_t scalar_word(uint32_t v)
{
    return v;
}
inline uint32_t scalar_word(float v)
{
    static_assert(sizeof v == sizeof(uint32_t), "floats travel as 4 bytes");
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

template <typename... A> ScalarMessage<sizeof...(A)> scalar_message(Kind kind, A... scalars)
{
    // Words go out as they lie in memory, which is the wire's order here.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is little-endian");
    return {{static_cast<uint32_t>(4 + 4 * sizeof...(A)), static_cast<uint32_t>(kind),
             scalar_word(scalars)...}};
}

// Reads the length at the start of a message. False when it is out of range.
bool read_length(const uint8_t *bytes, uint32_t &body_size);

// Splits a body into its fields; the views point into body. Returns null on
// success, or why the body is malformed (unknown kind, wrong field count, a
// length past the end, trailing bytes).
const char *decode(const uint8_t *body, size_t size, Message &out);

// Checks that the arguments make sense for the kind: an array as long as its
// count says, a raster whose size is its bytes and covers its rows. Returns
// null when they do, or why not.
const char *check_arguments(const Message &message);

uint64_t fnv1a(const uint8_t *bytes, size_t size);

// One line for a log: the kind's name and its arguments in parameter order,
// e.g. DrawLine(20,150,23,150,0,255). Raw bytes show as <size fnv1a>; arrays
// show their first values.
std::string describe(const Message &message);

} // namespace wire
