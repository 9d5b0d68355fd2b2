/*
 * Defines the wire format's byte-level work. Each kind gets a compile-time signature string,
 * derived from the client entry's function pointer type, with fixed strings for the hello and the
 * viewer's own kinds. Each signature is condensed into a Layout. encode() writes a call's length,
 * kind, scalars, text and array length, and the array bytes follow it. read_length() checks a
 * frame's length, and decode() splits the body into a Message whose views point into it.
 * check_arguments() then validates array sizes, runs and rasters before the message is used, and
 * describe() renders it for a log.
 */
#include "wire/protocol.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace wire {
namespace {

static_assert(sizeof(float) == 4, "floats travel as 4 bytes");

// Maps a parameter type to its signature letter; any type outside the six listed stops the build
// at the static_assert.
template <typename T> constexpr char letter()
{
    if constexpr (std::is_same_v<T, int32_t>) {
        return 'i';
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return 'u';
    } else if constexpr (std::is_same_v<T, float>) {
        return 'f';
    } else if constexpr (std::is_same_v<T, const char *>) {
        return 's';
    } else if constexpr (std::is_same_v<T, const void *>) {
        return 'p';
    } else {
        static_assert(std::is_same_v<T, const int32_t *>, "an argument type the wire lacks");
        return 'a';
    }
}

template <typename... A> struct Letters {
    // For int32_t, int32_t, uint32_t this is "iiu" with its terminator.
    static constexpr char value[] = {letter<A>()..., '\0'};
};

// A drawing entry's arguments after its engine handle.
template <typename... A> constexpr const char *signature_of(int32_t(PB_CALL *)(int32_t, A...))
{
    // The pattern takes the leading int32_t (the engine handle) off, so only the remaining
    // parameters get letters.
    return Letters<A...>::value;
}

// The hello carries the protocol version, the client name and the losses
// since the previous connection (calls low, high; bytes low, high); the
// address, the port and the handle's address stay with the client.
constexpr const char *signature_of(PFN_CreateDotGazerEngine)
{
    return "usuuuu";
}

struct Entry {
    const char *name;
    const char *signature;
};

// The entry macro expands in the same order as Kind's enumerators, so entries[k] belongs to kind
// k. For the hello, overload resolution prefers the non-template signature_of.
constexpr Entry entries[] = {
#define PBV_ENTRY(name, params, args) {#name, signature_of(static_cast<PFN_##name>(nullptr))},
    PB_CLIENT_ENTRIES(PBV_ENTRY)
#undef PBV_ENTRY
};
static_assert(sizeof entries / sizeof entries[0] == static_cast<size_t>(Kind::entry_count));

constexpr const char *welcome_signature = "uu"; // version, session id
constexpr const char *ack_signature = "uuuu";  // calls, bytes: low and high halves
constexpr const char *offer_signature = "us";   // the ring's size, its name
constexpr const char *ring_taken_signature = "u"; // 1 taken, 0 not
// A run's items and their count (segments, or points), then the width and
// colour its lines share: DrawLines2's and DrawLines' arguments.
constexpr const char *run_signature = "aiiu";

// Writes the low byte first whatever the host's byte order.
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Reads byte by byte, so p need not be aligned.
uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr bool is_scalar(char c)
{
    return c == 'i' || c == 'u' || c == 'f';
}

constexpr bool is_array(char c)
{
    return c == 'p' || c == 'a';
}

// Example: "aiiu" has 3 scalars.
constexpr size_t scalar_count(const char *sig)
{
    size_t n = 0;
    for (; *sig != '\0'; ++sig) {
        n += is_scalar(*sig) ? 1u : 0u;
    }
    return n;
}

// The index among the scalars of the one that sizes the array, or -1.
constexpr long array_size_index(const char *sig)
{
    long scalars = 0;
    for (; *sig != '\0'; ++sig) {
        if (is_array(*sig)) {
            return scalars;
        }
        scalars += is_scalar(*sig) ? 1 : 0;
    }
    return -1;
}

// What decode() and check_arguments() need of a kind's signature, worked
// out as the program is built: they run for every message a viewer takes.
struct Layout {
    size_t scalars = 0;
    bool text = false;
    bool array = false;
    // Index among the scalars of the array's count or size; -1 without an array.
    long sized_by = -1; // array_size_index
};

constexpr bool has_text(const char *sig)
{
    for (; *sig != '\0'; ++sig) {
        if (*sig == 's') {
            return true;
        }
    }
    return false;
}

constexpr Layout layout_of(const char *sig)
{
    return {scalar_count(sig), has_text(sig), array_size_index(sig) >= 0, array_size_index(sig)};
}

// The entries in their order, then the viewer's and the handshake's kinds
// and an empty layout for any other kind.
template <size_t... I> constexpr std::array<Layout, sizeof...(I) + 6> layouts_of(std::index_sequence<I...>)
{
    // The order here must match the offsets layout() picks: welcome +0, ack +1, offer +2,
    // ring_taken +3, runs +4, and the empty Layout +5.
    return {{layout_of(entries[I].signature)..., layout_of(welcome_signature),
             layout_of(ack_signature), layout_of(offer_signature),
             layout_of(ring_taken_signature), layout_of(run_signature), Layout{}}};
}
constexpr size_t entries_count = static_cast<size_t>(Kind::entry_count);
constexpr auto layouts = layouts_of(std::make_index_sequence<entries_count>{});

const Layout &layout(Kind kind)
{
    const auto k = static_cast<size_t>(kind);
    // Example: path_run, like line_run, maps to entries_count + 4; a kind no branch names gets the
    // empty Layout, with no scalars, text or array.
    return layouts[k < entries_count          ? k
                   : kind == Kind::welcome    ? entries_count
                   : kind == Kind::ack        ? entries_count + 1
                   : kind == Kind::offer      ? entries_count + 2
                   : kind == Kind::ring_taken ? entries_count + 3
                   : is_run(kind)             ? entries_count + 4
                                              : entries_count + 5];
}

} // namespace

bool known(uint32_t kind)
{
    // Kinds between entry_count and 0x100, and above path_run, are unknown.
    return kind < static_cast<uint32_t>(Kind::entry_count) ||
           (kind >= static_cast<uint32_t>(Kind::welcome) &&
            kind <= static_cast<uint32_t>(Kind::path_run));
}

const char *signature(Kind kind)
{
    if (kind == Kind::welcome) {
        return welcome_signature;
    }
    if (kind == Kind::ack) {
        return ack_signature;
    }
    if (kind == Kind::offer) {
        return offer_signature;
    }
    if (kind == Kind::ring_taken) {
        return ring_taken_signature;
    }
    if (is_run(kind)) {
        return run_signature;
    }
    // An unknown kind gets the empty signature.
    return known(static_cast<uint32_t>(kind)) ? entries[static_cast<size_t>(kind)].signature : "";
}

const char *name(Kind kind)
{
    if (kind == Kind::welcome) {
        return "welcome";
    }
    if (kind == Kind::ack) {
        return "ack";
    }
    if (kind == Kind::offer) {
        return "offer";
    }
    if (kind == Kind::ring_taken) {
        return "ring_taken";
    }
    if (kind == Kind::line_run) {
        return "line_run";
    }
    if (kind == Kind::path_run) {
        return "path_run";
    }
    return known(static_cast<uint32_t>(kind)) ? entries[static_cast<size_t>(kind)].name : "?";
}

// Example: DrawRects with a count of 3 must carry 3 * 4 * 4 = 48 bytes (check_arguments).
uint32_t ints_per_item(Kind kind)
{
    switch (kind) {
    case Kind::DrawLines:
    case Kind::DrawPoints:
    case Kind::path_run:
        return 2;
    case Kind::DrawLines2:
    case Kind::DrawRects:
    case Kind::line_run:
        return 4;
    default:
        return 0;
    }
}

uint64_t row_bytes(int32_t format, int32_t width)
{
    const int64_t bytes = pb_row_bytes(width, PB_FORMAT_BITS(format));
    // A format with no bits, or a negative byte count, gives 0.
    return PB_FORMAT_BITS(format) != 0 && bytes >= 0 ? static_cast<uint64_t>(bytes) : 0;
}

float Message::float_at(size_t i) const
{
    float f;
    // memcpy reads the float's bits without breaking aliasing rules.
    std::memcpy(&f, &scalars[i], sizeof f);
    return f;
}

// Only the head is built; the caller sends the blob's bytes after it. Scalars and text go in
// signature order, and the array letter's place is skipped: its length is written once the loop
// ends, so the array always goes last.
bool encode(Kind kind, const uint32_t *scalars, size_t count, const char *text, size_t blob_size,
            std::vector<uint8_t> &head)
{
    const char *sig = signature(kind);
    // The caller must pass exactly the signature's scalar count.
    if (count != scalar_count(sig) || count > max_scalars) {
        return false;
    }
    // A null text is sent as an empty one.
    const size_t text_size = text != nullptr ? std::strlen(text) : 0;
    const bool has_array = array_size_index(sig) >= 0;
    // The body: kind, scalars, text with its length, the array's length and bytes.
    const uint64_t body = 4 + 4 * uint64_t{count} +
                          (std::strchr(sig, 's') != nullptr ? 4 + uint64_t{text_size} : 0) +
                          (has_array ? 4 + uint64_t{blob_size} : 0);
    // A kind without an array must not be given bytes to follow.
    if (body > max_body || (!has_array && blob_size != 0)) {
        return false;
    }
    // Cleared so one buffer can serve call after call.
    head.clear();
    put32(head, static_cast<uint32_t>(body));
    put32(head, static_cast<uint32_t>(kind));
    size_t next = 0;
    for (; *sig != '\0'; ++sig) {
        if (is_scalar(*sig)) {
            put32(head, scalars[next++]);
        } else if (*sig == 's') {
            put32(head, static_cast<uint32_t>(text_size));
            head.insert(head.end(), text, text + text_size);
        }
    }
    if (has_array) {
        put32(head, static_cast<uint32_t>(blob_size));
    }
    return true;
}

bool read_length(const uint8_t *bytes, uint32_t &body_size)
{
    body_size = get32(bytes);
    // At least 4, so the kind always fits.
    return body_size >= 4 && body_size <= max_body;
}

const char *decode(const uint8_t *body, size_t size, Message &out)
{
    if (size < 4) {
        return "no kind";
    }
    const uint32_t kind = get32(body);
    // The kind is checked before it is cast, so layout() and signature() only see known kinds.
    if (!known(kind)) {
        return "unknown kind";
    }
    // Field by field: this runs for every message, and a whole new Message
    // costs more here than the rest of a line's decoding.
    out.kind = static_cast<Kind>(kind);
    // Every field is reset, so nothing from a previous message in out survives.
    std::memset(out.scalars, 0, sizeof out.scalars);
    out.scalar_count = 0;
    out.text = {};
    out.blob = nullptr;
    out.blob_size = 0;
    const Layout &l = layout(out.kind);
    if (!l.text && !l.array) { // scalars alone: a line, a rectangle
        // Example: a DrawLine's six scalars need exactly 4 + 24 = 28 bytes.
        const size_t need = 4 + 4 * l.scalars;
        if (size < need) {
            return "truncated scalar";
        }
        for (size_t i = 0; i < l.scalars; ++i) {
            out.scalars[i] = get32(body + 4 + 4 * i);
        }
        out.scalar_count = l.scalars;
        return size == need ? nullptr : "trailing bytes";
    }
    size_t at = 4;
    // Takes a length-prefixed field; false when it runs past the end.
    auto field = [&](const uint8_t *&start, size_t &length) {
        // at never passes size, so size - at cannot wrap, and comparing length against it avoids
        // overflowing at + length.
        if (size - at < 4) {
            return false;
        }
        length = get32(body + at);
        at += 4;
        if (size - at < length) {
            return false;
        }
        start = body + at;
        at += length;
        return true;
    };
    const char *sig = signature(out.kind);
    for (const char *c = sig; *c != '\0'; ++c) {
        if (is_scalar(*c)) {
            if (size - at < 4) {
                return "truncated scalar";
            }
            out.scalars[out.scalar_count++] = get32(body + at);
            at += 4;
        } else if (*c == 's') {
            const uint8_t *start = nullptr;
            size_t length = 0;
            if (!field(start, length)) {
                return "truncated text";
            }
            out.text = std::string_view(reinterpret_cast<const char *>(start), length);
        }
    }
    // The array is read after all scalars and text, as encode() wrote it.
    if (l.array && !field(out.blob, out.blob_size)) {
        return "truncated array";
    }
    // The body must end exactly where the last field does.
    return at == size ? nullptr : "trailing bytes";
}

const char *check_arguments(const Message &m)
{
    // A kind without an array needs no check here.
    const long sized_by = layout(m.kind).sized_by;
    if (sized_by < 0) {
        return nullptr;
    }
    const int32_t length = m.int_at(static_cast<size_t>(sized_by));
    if (length < 0) {
        return "negative count or size";
    }
    const uint32_t per_item = ints_per_item(m.kind);
    // The cast keeps a huge count from overflowing. per_item 0 means the scalar is a byte size,
    // not an item count. Example: DrawLines with a count of 5 expects 5 * 2 * 4 = 40 bytes.
    const uint64_t expected = per_item != 0 ? uint64_t{static_cast<uint32_t>(length)} * per_item * 4
                                            : uint64_t{static_cast<uint32_t>(length)};
    if (m.blob_size != expected) {
        return "array length differs from its count or size";
    }
    if (is_run(m.kind)) {
        // A path_run's count is points, one more than its lines: 3 points give 2 lines. The length
        // == 0 test catches a path_run of 0 points, whose lines would wrap to a huge value.
        const uint32_t lines = static_cast<uint32_t>(length) - (m.kind == Kind::path_run ? 1 : 0);
        return length == 0 || lines == 0 ? "a run without lines"
               : lines > max_run_lines    ? "a run of more lines than a run may hold"
                                          : nullptr;
    }
    if (m.kind != Kind::DrawMemImage) {
        return nullptr;
    }
    const int32_t format = m.int_at(0);
    // Scalars 0, 3 and 4 are format, width and height, in the order to_call() reads a MemImage.
    const int32_t width = m.int_at(3);
    const int32_t height = m.int_at(4);
    if (PB_FORMAT_BITS(format) == 0) {
        return "unknown pixel format";
    }
    if (width <= 0 || height <= 0) {
        return "empty raster";
    }
    // Product taken in 64 bits; a blob larger than the rows need passes, only a smaller one fails.
    if (row_bytes(format, width) * static_cast<uint64_t>(height) > m.blob_size) {
        return "raster smaller than its rows need";
    }
    return nullptr;
}

uint64_t fnv1a(const uint8_t *bytes, size_t size)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; ++i) {
        // Each byte is XORed in before the multiply, the FNV-1a order.
        hash ^= bytes[i];
        hash *= 0x100000001b3u;
    }
    return hash;
}

std::string describe(const Message &m)
{
    std::string line = name(m.kind);
    line += '(';
    // Counts scalars only; text, raw bytes and arrays use no scalar slot.
    size_t next = 0;
    char text[64];
    for (const char *c = signature(m.kind); *c != '\0'; ++c) {
        // A comma goes before every letter but the first, found by comparing pointers.
        if (c != signature(m.kind)) {
            line += ',';
        }
        switch (*c) {
        case 'i':
            line += std::to_string(m.int_at(next++));
            break;
        case 'u':
            line += std::to_string(m.scalars[next++]);
            break;
        case 'f':
            std::snprintf(text, sizeof text, "%g", static_cast<double>(m.float_at(next++)));
            line += text;
            break;
        case 's':
            line += '"';
            // The text goes in as it is, with no escaping of quotes or control bytes.
            line.append(m.text.data(), m.text.size());
            line += '"';
            break;
        case 'p':
            // Raw bytes show as their size and their hash in 16 hex digits, never their contents.
            std::snprintf(text, sizeof text, "<%zu %016" PRIx64 ">", m.blob_size,
                          fnv1a(m.blob, m.blob_size));
            line += text;
            break;
        // The only letter left after the cases above is 'a'.
        default: { // an int32 array
            constexpr size_t shown = 64;
            const size_t values = m.blob_size / 4;
            line += '[';
            for (size_t i = 0; i < values && i < shown; ++i) {
                line += i == 0 ? "" : " ";
                line += std::to_string(static_cast<int32_t>(get32(m.blob + 4 * i)));
            }
            line += values > shown ? " ...]" : "]";
        }
        }
    }
    line += ')';
    return line;
}

} // namespace wire
