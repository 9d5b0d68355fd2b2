// The wire format: every kind survives a round trip, and malformed, truncated
// and oversized messages are refused without reading past what was received.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "server/ingest/message_reader.h"
#include "wire/calls.h"
#include "wire/protocol.h"

namespace {

// Little-endian: 0x01020304 gives {4, 3, 2, 1}, the order length and scalar words take in the
// frames built here.
std::vector<uint8_t> le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A whole message: the head encode() makes, then the array bytes.
std::vector<uint8_t> encoded(wire::Kind kind, const std::vector<uint32_t> &scalars,
                             const char *text, const std::vector<uint8_t> &array)
{
    // encode() writes the length, the kind, the scalars and any text. The array is appended after
    // it, as the length it wrote already counts it.
    std::vector<uint8_t> head;
    EXPECT_TRUE(wire::encode(kind, scalars.data(), scalars.size(), text, array.size(), head));
    head.insert(head.end(), array.begin(), array.end());
    return head;
}

// Only a frame of exactly one message passes. A buffer shorter than the length word, or one whose
// bytes after it differ from the stated body, is refused before decode() sees it.
const char *decode_message(const std::vector<uint8_t> &bytes, wire::Message &m)
{
    uint32_t body = 0;
    if (bytes.size() < wire::length_size || !wire::read_length(bytes.data(), body)) {
        return "bad length";
    }
    if (bytes.size() - wire::length_size != body) {
        return "length differs from the message";
    }
    return wire::decode(bytes.data() + wire::length_size, body, m);
}

TEST(Protocol, EveryKindRoundTrips)
{
    std::vector<uint8_t> stream;
    long expected_messages = 0;
    // Walks every code up to path_run and skips those wire::known rejects, so a gap in the
    // numbering costs nothing.
    for (uint32_t k = 0; k <= static_cast<uint32_t>(wire::Kind::path_run); ++k) {
        if (!wire::known(k)) {
            continue;
        }
        const auto kind = static_cast<wire::Kind>(k);
        SCOPED_TRACE(wire::name(kind));
        // Distinct scalars; the one after an array says how long it is.
        std::vector<uint32_t> scalars;
        std::vector<uint8_t> array;
        bool sizes_array = false;
        // In a signature, 'p' or 'a' marks an array and 's' a text; every other character is a
        // scalar. The scalar after an array marker is its length, set to 3. The array then gets 3
        // items of ints_per_item ints of 4 bytes, or 3 bytes when that is 0: with 2 ints per item,
        // 24 bytes.
        for (const char *c = wire::signature(kind); *c != '\0'; ++c) {
            if (*c == 'p' || *c == 'a') {
                sizes_array = true;
            } else if (*c != 's') {
                // Distinct per kind and position, with the high bit set, so a swapped, dropped or
                // sign-mangled scalar shows.
                uint32_t value = 0x80000001u + 3 * k + static_cast<uint32_t>(scalars.size());
                if (sizes_array) {
                    value = 3;
                    const uint32_t per = wire::ints_per_item(kind);
                    array.resize(per != 0 ? 3 * per * 4 : 3);
                    for (size_t i = 0; i < array.size(); ++i) {
                        array[i] = static_cast<uint8_t>(i * 37 + k);
                    }
                    sizes_array = false;
                }
                scalars.push_back(value);
            }
        }
        // The text carries quotes and a line end, so the round trip keeps bytes that describe() or
        // a reader might treat specially.
        const bool has_text = std::strchr(wire::signature(kind), 's') != nullptr;
        const std::vector<uint8_t> bytes =
            encoded(kind, scalars, has_text ? "text \"with\" bytes\n" : nullptr, array);
        wire::Message m;
        ASSERT_EQ(decode_message(bytes, m), nullptr);
        EXPECT_EQ(m.kind, kind);
        EXPECT_EQ(std::vector<uint32_t>(m.scalars, m.scalars + m.scalar_count), scalars);
        EXPECT_EQ(m.text, has_text ? "text \"with\" bytes\n" : "");
        EXPECT_EQ(std::vector<uint8_t>(m.blob, m.blob + m.blob_size), array);
        if (kind != wire::Kind::DrawMemImage) { // its scalars here make no raster
            EXPECT_EQ(wire::check_arguments(m), nullptr) << wire::describe(m);
        }
        if (kind == wire::Kind::ack) { // calls, then bytes, each low half first
            const wire::Ack ack = wire::to_ack(m);
            EXPECT_EQ(ack.calls, uint64_t{scalars[1]} << 32 | scalars[0]);
            EXPECT_EQ(ack.bytes, uint64_t{scalars[3]} << 32 | scalars[2]);
        }
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        ++expected_messages;
    }
    // The entries, the welcome, the acknowledgement, the offer and its answer,
    // the two runs of lines.
    EXPECT_EQ(expected_messages, static_cast<long>(wire::Kind::entry_count) + 6);
    // decode_stream counts the messages it read, or gives -1 when it refuses the stream.
    EXPECT_EQ(server::decode_stream(stream.data(), stream.size()), expected_messages);
    // However the stream arrives in pieces, the messages are the same.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{100}}) {
        // The last argument feeds the bytes in pieces of that size, so a frame split across reads,
        // down to one byte at a time, must still decode the same.
        EXPECT_EQ(server::decode_stream(stream.data(), stream.size(), piece), expected_messages)
            << "pieces of " << piece;
    }
    // Cut anywhere but between messages, the stream is refused.
    EXPECT_EQ(server::decode_stream(stream.data(), stream.size() - 1), -1);
    // Six bytes are a length word and two bytes of the first body: a cut inside the very first
    // message.
    EXPECT_EQ(server::decode_stream(stream.data(), 6), -1);
}

// Entries that take no engine handle first (the hello) have no such message.
template <typename Entry> void expect_scalar_message_matches(wire::Kind, Entry) {}

// The client's stack-built message of a scalars-only call, against encode().
template <typename... A>
void expect_scalar_message_matches(wire::Kind kind, int32_t(PB_CALL *)(int32_t, A...))
{
    // Only entries whose arguments after the engine handle are all scalars have a stack-built
    // message. Entries taking a pointer or nothing else are skipped.
    if constexpr (sizeof...(A) > 0 && (wire::is_scalar_v<A> && ...)) {
        uint32_t next = 0x80000001u;
        // Distinct words of each type, so a swapped or missing one shows.
        const auto value = [&next](auto typed) {
            next += 0x01020305u;
            if constexpr (std::is_same_v<decltype(typed), float>) {
                return -1.5f * static_cast<float>(next & 0xFFFF);
            } else {
                return static_cast<decltype(typed)>(next);
            }
        };
        // A braced list evaluates its elements left to right, so the values step in argument
        // order.
        const std::tuple<A...> args{value(A{})...};
        const auto head_words = std::apply(
            [kind](auto... a) { return wire::scalar_message(kind, a...); }, args);
        std::vector<uint32_t> words;
        // Each argument's bits are taken as one word. The static_assert keeps every scalar type at
        // 4 bytes, as the frame's words are.
        const auto bits = [](auto v) {
            uint32_t word;
            static_assert(sizeof v == sizeof word);
            std::memcpy(&word, &v, sizeof word);
            return word;
        };
        std::apply([&](auto... a) { (words.push_back(bits(a)), ...); }, args);
        std::vector<uint8_t> head;
        ASSERT_TRUE(wire::encode(kind, words.data(), words.size(), nullptr, 0, head));
        // scalar_message's words, length included, must match encode()'s head byte for byte.
        const auto *bytes = reinterpret_cast<const uint8_t *>(head_words.words);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof head_words.words), head)
            << wire::name(kind);
    }
}

TEST(Protocol, ScalarFramesAreEncodedFrames)
{
// The null pointer's PFN_ type picks the overload. Entries not taking an engine handle first fall
// to the empty template.
#define PBT_CHECK(name, params, args)                                                              \
    expect_scalar_message_matches(wire::Kind::name, static_cast<PFN_##name>(nullptr));
    PB_CLIENT_ENTRIES(PBT_CHECK)
#undef PBT_CHECK
}

TEST(Protocol, EncodeRefusesWhatDoesNotFit)
{
    std::vector<uint8_t> head;
    const uint32_t scalars[wire::max_scalars] = {};
    // DrawLine has six scalars, not five; DestroyEngine has no array.
    EXPECT_FALSE(wire::encode(wire::Kind::DrawLine, scalars, 5, nullptr, 0, head));
    EXPECT_FALSE(wire::encode(wire::Kind::DestroyEngine, scalars, 0, nullptr, 4, head));
    // An array of max_body bytes, plus its kind and eight scalars, makes a body over max_body. One
    // of 64 MiB is accepted.
    EXPECT_FALSE(wire::encode(wire::Kind::DrawMemImage, scalars, 8, nullptr, wire::max_body, head));
    EXPECT_TRUE(wire::encode(wire::Kind::DrawMemImage, scalars, 8, nullptr, 64u << 20, head));
}

TEST(Protocol, MalformedFramesAreRefused)
{
    const auto kind = [](wire::Kind k) { return le32(static_cast<uint32_t>(k)); };
    const auto body = [](std::vector<uint8_t> b) {
        // Prefixes a body with its own length, so these cases fail inside the body, not in the
        // length word.
        return concat({le32(static_cast<uint32_t>(b.size())), b});
    };
    const auto line = concat(
        {kind(wire::Kind::DrawLine), le32(1), le32(2), le32(3), le32(4), le32(0), le32(0xFF)});
    // An ExecuteCommand whose stated text length may differ from the bytes that follow.
    const auto command = [&](uint32_t length, std::vector<uint8_t> text) {
        return concat({kind(wire::Kind::ExecuteCommand), le32(length), text});
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"length below the kind", concat({le32(3), {0, 0, 0}})},
        {"length over the cap", concat({le32(wire::max_body + 1), line})},
        {"length of 4 GiB", concat({le32(0xFFFFFFFFu), line})},
        {"unknown kind", body(concat({le32(99), le32(0)}))},
        {"a scalar short", body(std::vector<uint8_t>(line.begin(), line.end() - 4))},
        {"a byte short", body(std::vector<uint8_t>(line.begin(), line.end() - 1))},
        {"trailing bytes", body(concat({line, {0}}))},
        {"text past the end", body(command(6, {'c', 'l', 'e', 'a', 'r'}))},
        {"text length of 4 GiB", body(command(0xFFFFFFFFu, {'x'}))},
        {"array past the end", body(concat({kind(wire::Kind::DrawPoints), le32(1), le32(0xFF),
                                            le32(0x7FFFFFFF), le32(1), le32(2)}))},
    };
    // Each malformed frame is refused both alone and as a stream; decode_stream gives -1 rather
    // than reading past the bytes.
    for (const Case &c : cases) {
        wire::Message m;
        EXPECT_NE(decode_message(c.bytes, m), nullptr) << c.what;
        EXPECT_EQ(server::decode_stream(c.bytes.data(), c.bytes.size()), -1) << c.what;
    }
}

TEST(Protocol, ArgumentsAreCheckedAgainstTheirSizes)
{
    // DrawMemImage scalars: format x y width height dpi_x dpi_y size.
    const auto image = [](int32_t format, int32_t width, int32_t height, int32_t size,
                          size_t bytes) {
        const std::vector<uint32_t> s = {
            static_cast<uint32_t>(format), 0, 0, static_cast<uint32_t>(width),
            static_cast<uint32_t>(height), 0, 0, static_cast<uint32_t>(size)};
        return encoded(wire::Kind::DrawMemImage, s, nullptr, std::vector<uint8_t>(bytes));
    };
    const auto points = [](int32_t count, size_t bytes) {
        return encoded(wire::Kind::DrawPoints, {static_cast<uint32_t>(count), 0xFF}, nullptr,
                     std::vector<uint8_t>(bytes));
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // Rows are padded to 4 bytes. Grey 5 wide takes 8 bytes a row, so 3 rows take 24, and 23 is
    // short. 1-bit 33 wide needs 5 bytes, padded to 8, so 2 rows take 16, and 12 is short. More
    // bytes than the rows need are accepted.
    const Case cases[] = {
        {"grey 5x3 in 24 bytes", image(2, 5, 3, 24, 24), true},
        {"1-bit 33x2 in 16 bytes", image(1, 33, 2, 16, 16), true},
        {"more bytes than the rows need", image(2, 4, 1, 8, 8), true},
        {"grey 5x3 in 23 bytes", image(2, 5, 3, 23, 23), false},
        {"1-bit 33x2 in 12 bytes", image(1, 33, 2, 12, 12), false},
        {"size differs from the bytes sent", image(2, 4, 1, 8, 4), false},
        {"format 3", image(3, 4, 1, 4, 4), false},
        {"height 0", image(2, 4, 0, 0, 0), false},
        {"negative width", image(2, -4, 1, 4, 4), false},
        {"negative size", image(2, 4, 1, -4, 0), false},
        {"huge rows", image(2, 0x7FFFFFFF, 0x7FFFFFFF, 16, 16), false},
        {"two points", points(2, 16), true},
        {"two points, one sent", points(2, 8), false},
        {"negative count", points(-1, 0), false},
    };
    for (const Case &c : cases) {
        wire::Message m;
        ASSERT_EQ(decode_message(c.bytes, m), nullptr) << c.what;
        // These frames all decode; only check_arguments tells the sound from the unsound.
        EXPECT_EQ(wire::check_arguments(m) == nullptr, c.ok) << c.what;
    }
}

TEST(Protocol, DescribesEveryArgumentInOrder)
{
    const std::vector<uint8_t> pts = concat({le32(1), le32(2), le32(0xFFFFFFFFu), le32(4)});
    const std::vector<uint8_t> lines = encoded(wire::Kind::DrawLines, {2, 3, 0xFF}, nullptr, pts);
    wire::Message m;
    ASSERT_EQ(decode_message(lines, m), nullptr);
    // Array ints are shown signed, in brackets, in the array's place before the scalars:
    // 0xFFFFFFFF is -1.
    EXPECT_EQ(wire::describe(m), "DrawLines([1 2 -1 4],2,3,255)");
    const float dpi = 97.0f;
    uint32_t bits = 0;
    // The dpi travels as a float's bits and is described as 97.
    std::memcpy(&bits, &dpi, 4);
    const std::vector<uint8_t> pixels = {1, 2, 3, 4};
    const std::vector<uint8_t> image =
        encoded(wire::Kind::DrawMemImage, {2, 0, 0, 1, 1, bits, bits, 4}, nullptr, pixels);
    ASSERT_EQ(decode_message(image, m), nullptr);
    // A raster is described as its byte count and the 16 hex digits of its FNV-1a hash, not its
    // bytes.
    char checksum[24];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(wire::fnv1a(pixels.data(), pixels.size())));
    EXPECT_EQ(wire::describe(m),
              std::string("DrawMemImage(2,0,0,1,1,97,97,<4 ") + checksum + ">,4)");
}

TEST(Protocol, ChecksumIsFnv1a64)
{
    // With no bytes, the hash is the 64-bit FNV offset basis.
    EXPECT_EQ(wire::fnv1a(nullptr, 0), 0xcbf29ce484222325u);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(wire::fnv1a(a, 1), 0xaf63dc4c8601ec8cu);
}

} // namespace
