/*
 * Maps the ring region a viewer names into this process and builds a writer over its checked
 * header; shared_memory_allowed() gates this by the environment.
 */
#include "client/ring_link.h"

#include <new>
#include <string>

#include "platform/thread.h" // environment()

namespace client {

bool shared_memory_allowed()
{
    try {
        const std::string off = platform::environment("DG_CLIENT_NO_SHARED_MEMORY");
        return off.empty() || off == "0";
    } catch (const std::bad_alloc &) {
        return false; // TCP needs no more memory
    }
}

bool RingLink::map(const char *name)
{
    // Drops any earlier mapping first, so a second map() leaves none behind.
    close();
    if (*name == '\0' || !shared_memory_allowed() ||
        !memory.open(name, wire::ring_region_size)) {
        return false;
    }
    wire::RingHeader *header = wire::ring_at(memory.data(), memory.size());
    if (header == nullptr) {
        memory.close();
        return false;
    }
    writer = wire::RingWriter(header, memory.data() + wire::ring_data_offset);
    return true;
}

void RingLink::close()
{
    // The writer is detached before the unmap, so up() turns false first.
    writer = wire::RingWriter();
    memory.close();
}

} // namespace client
