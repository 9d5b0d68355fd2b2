// libFuzzer target for the viewer's framing loop and message parser: any
// bytes, as a stream of messages (whole, and in small pieces, as pbview's reader
// takes them) and as one body, must be refused or decoded without reading past
// them; what decodes is checked and described as the engine would. The same
// bytes made into runs of lines, as a client does with its batch, must fit
// where they were, and a stream that decoded must still decode to as many
// calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/ingest/message_reader.h"
#include "wire/line_runs.h"
#include "wire/protocol.h"

namespace {

// The calls of a stream of whole messages, a run counting its lines; -1
// when a message does not decode.
long long calls_of(const uint8_t *data, size_t size)
{
    long long calls = 0;
    wire::Message message;
    for (size_t at = 0; at < size;) {
        uint32_t body = 0;
        if (size - at < wire::length_size || !wire::read_length(data + at, body) ||
            size - at - wire::length_size < body ||
            wire::decode(data + at + wire::length_size, body, message) != nullptr) {
            return -1;
        }
        calls += static_cast<long long>(wire::calls_in(message));
        at += wire::length_size + body;
    }
    return calls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const long whole = server::decode_stream(data, size);
    if (server::decode_stream(data, size, 7) != whole) {
        __builtin_trap(); // the pieces a stream comes in change nothing
    }
    wire::Message message;
    if (wire::decode(data, size, message) == nullptr) {
        (void)wire::check_arguments(message);
        (void)wire::describe(message);
    }
    std::vector<uint8_t> runs(size);
    const size_t made = wire::compact_lines(data, size, runs.data());
    runs.resize(made);
    const long long calls = calls_of(data, size);
    if (made > size || (made != 0 && calls >= 0 && calls_of(runs.data(), made) != calls)) {
        __builtin_trap();
    }
    return 0;
}
