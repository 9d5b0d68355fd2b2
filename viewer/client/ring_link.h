// A connection's shared-memory ring (wire/ring.h): when the viewer offers one
// in its welcome and it maps here, the connection's bytes go into it rather
// than into the socket, which stays open for the viewer's acknowledgements,
// the bells that wake it, and the end of either side.
//
// Contract: map() maps the region the viewer named and checks its header;
// false (nothing mapped) when this process cannot, or may not
// (DG_CLIENT_NO_SHARED_MEMORY set to anything but 0 or empty), and the
// connection then stays on TCP. close() unmaps; the viewer keeps its own
// mapping, so what was written is still read.
#pragma once

#include "platform/shared_memory.h"
#include "wire/ring.h"

namespace client {

struct RingLink {
    platform::SharedMemory memory;
    wire::RingWriter writer;

    bool up() const { return writer.attached(); }
    bool map(const char *name);
    void close();
};

// False when the environment asks for TCP alone.
bool shared_memory_allowed();

} // namespace client
