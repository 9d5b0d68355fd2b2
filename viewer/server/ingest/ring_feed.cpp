#include "server/ingest/ring_feed.h"

#include "platform/deadline.h"

namespace server {
bool RingFeed::make()
{
    if (!memory_.create(wire::ring_region_size)) {
        return false;
    }
    header_ = wire::start_ring(memory_.data());
    return true;
}

long RingFeed::read(platform::Socket socket, uint8_t *at, size_t size, Time deadline,
                    RingEvents &events)
{
    for (;;) {
        const long got = reader_.read_some(at, size);
        if (got < 0) {
            broken_ = true;
            return platform::receive_failed;
        }
        if (got > 0) {
            if (reader_.writer_waiting()) {
                events.room_wanted();
            } else {
                events.took_bytes();
            }
            return got;
        }
        // Batch after batch is read without a bell (or a broken ring seen).
        uint32_t waiting = 0;
        if (wire::spin_until([this, &waiting] {
                return !reader_.readable(waiting) || waiting != 0;
            })) {
            continue;
        }
        events.all_taken();
        if (!reader_.going_to_sleep()) {
            continue;
        }
        uint8_t bells[64];
        const long woke =
            platform::receive_some(socket, bells, sizeof bells, platform::wait_ms(deadline));
        if (woke > 0) {
            continue;
        }
        // The end: what the client wrote before it closed is read first.
        if (woke != platform::receive_timed_out && reader_.readable(waiting) && waiting != 0) {
            continue;
        }
        return woke;
    }
}

} // namespace server
