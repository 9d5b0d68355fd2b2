// libFuzzer target for the viewer's framing loop and message parser: any
// bytes, as a stream of messages (whole, and in small pieces, as pbview's reader
// takes them) and as one body, must be refused or decoded without reading past
// them; what decodes is checked and described as the engine would.
#include <cstddef>
#include <cstdint>

#include "server/ingest/message_reader.h"
#include "wire/protocol.h"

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
    return 0;
}
