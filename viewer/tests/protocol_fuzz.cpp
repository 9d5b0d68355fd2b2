// libFuzzer target for the engine's message parser: any bytes, as a stream of
// frames and as one body, must be refused or decoded without reading past
// them; what decodes is checked and described as the engine would.
#include <cstddef>
#include <cstdint>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)pbv::decode_stream(data, size);
    pbv::Message message;
    if (pbv::decode(data, size, message) == nullptr) {
        (void)pbv::check_arguments(message);
        (void)pbv::describe(message);
    }
    return 0;
}
