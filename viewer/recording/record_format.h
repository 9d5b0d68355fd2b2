// Recordings: every message a viewer accepted, with its session and arrival
// time, appended to one file that stays readable up to its last whole record
// whatever happens to the writer (see viewer/README.md, "Recordings").
//
// Layout, all little-endian: a 16-byte file header, the magic "PBREC\0\r\n",
// the format version (u32, 1) and the header's size (u32, 16); then records,
// each a 24-byte head - payload size (u32), type (u32), session (u64),
// arrival time in microseconds since the epoch (i64) - and its payload:
//   1 session opened: client name and peer address, each a u32 length and
//     bytes, then what the client had dropped before it (calls, bytes: u64)
//   2 message: the wire body as received (kind, then the call's arguments)
//   3 session closed: nothing
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace recording {

constexpr char record_magic[8] = {'P', 'B', 'R', 'E', 'C', '\0', '\r', '\n'};
constexpr uint32_t record_version = 1;
constexpr size_t record_file_header = 16;
constexpr size_t record_head = 24;
// An open record holds two names; nothing that large is a name.
constexpr uint32_t max_open_payload = 64u << 10;

enum class RecordType : uint32_t { open = 1, message = 2, close = 3 };

// The file header and a record's head, little-endian: for every writer of
// the format (pbview, and the client library writing without a viewer).
inline void put_le(uint8_t *at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void encode_file_header(uint8_t (&out)[record_file_header])
{
    for (size_t i = 0; i < sizeof record_magic; ++i) {
        out[i] = static_cast<uint8_t>(record_magic[i]);
    }
    put_le(out + 8, record_version, 4);
    put_le(out + 12, record_file_header, 4);
}
inline void encode_record_head(uint8_t (&out)[record_head], RecordType type, uint64_t session,
                               int64_t time_us, size_t payload)
{
    put_le(out, payload, 4);
    put_le(out + 4, static_cast<uint32_t>(type), 4);
    put_le(out + 8, session, 8);
    put_le(out + 16, static_cast<uint64_t>(time_us), 8);
}
// An open record's payload: the two names, then the dropped calls and bytes.
inline std::string open_payload(std::string_view client, std::string_view peer, uint64_t dropped_calls,
                         uint64_t dropped_bytes)
{
    std::string out;
    for (std::string_view text : {client, peer}) {
        const size_t n = std::min<size_t>(text.size(), max_open_payload / 2 - 16);
        uint8_t length[4];
        put_le(length, n, 4);
        out.append(reinterpret_cast<const char *>(length), 4).append(text.substr(0, n));
    }
    uint8_t dropped[16];
    put_le(dropped, dropped_calls, 8);
    put_le(dropped + 8, dropped_bytes, 8);
    return out.append(reinterpret_cast<const char *>(dropped), sizeof dropped);
}


struct Record {
    RecordType type = RecordType::message;
    uint64_t session = 0;
    int64_t time_us = 0;
    const uint8_t *payload = nullptr;
    size_t size = 0;
    uint64_t offset = 0; // of the record's head in the file
    // For an open record: the names in its payload.
    std::string_view client;
    std::string_view peer;
    uint64_t dropped_calls = 0;
    uint64_t dropped_bytes = 0;
};

// Reads the records of a recording held in memory, checking each against the
// format: a known type, a size within limits, a message body that decodes.
// Contract: next() is Read::record with out filled, Read::end after the last
// whole record, Read::truncated when the bytes end inside a record (what came
// before is sound), Read::corrupt when they break the format or hold no
// recording at all (empty, or cut inside the file header); error() then says
// what and where ("offset N: ...").
class RecordReader {
  public:
    enum class Read { record, end, truncated, corrupt };

    RecordReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    Read next(Record &out);
    const std::string &error() const { return error_; }
    // Where the next record starts: after a stop, the end of the sound part.
    uint64_t offset() const { return offset_; }

  private:
    Read fail(Read kind, uint64_t at, const std::string &why);

    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
    std::string error_;
};

} // namespace recording
