// A call's message as the client makes it: wire::encode(), whose buffer may
// fail to grow, told apart from a call that cannot be sent. No exception
// leaves the client (dg_client.h): this is where an allocation's is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "wire/protocol.h"

namespace client {

enum class Encoded { ok, bad_arguments, no_memory };

inline Encoded encode_frame(wire::Kind kind, const uint32_t *scalars, size_t count, const char *text,
                      size_t blob_size, std::vector<uint8_t> &head) noexcept
{
    try {
        return wire::encode(kind, scalars, count, text, blob_size, head) ? Encoded::ok
                                                                         : Encoded::bad_arguments;
    } catch (const std::bad_alloc &) {
        return Encoded::no_memory;
    }
}

} // namespace client
