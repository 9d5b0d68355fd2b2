// A connection's bytes from its shared-memory ring (wire/ring.h), for a
// client on this machine that took the ring the welcome offered; the socket
// beside it only wakes the reader (a bell: any bytes) and tells the end.
//
// Contract: make() creates the region, false when the system gives none (the
// client then gets no offer); taken() ends the name once the client mapped it
// (or declined it), so that nothing is left behind; read() is the reader's
// byte source (MessageReader's): the bytes waiting, up to size, or once the
// ring is empty, waits on the socket until deadline for a bell or the end.
// It returns the count, 0 at the end (the client closed and the ring is
// drained), platform::receive_timed_out, or platform::receive_failed (the
// socket failed, or the client broke the ring's positions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/shared_memory.h"
#include "platform/socket.h"
#include "wire/ring.h"

namespace server {

// What reading tells the connection's acknowledgements (protocol.h).
class RingEvents {
  public:
    virtual void took_bytes() = 0;  // acknowledged when due
    virtual void all_taken() = 0;   // before the reader waits
    virtual void room_wanted() = 0; // the client waits for room: acknowledged now

  protected:
    ~RingEvents() = default;
};

class RingFeed {
  public:
    using Time = std::chrono::steady_clock::time_point;

    bool make();
    const char *name() const { return memory_.name(); }
    void taken() { memory_.unlink(); }
    bool on() const { return reader_.attached(); }
    // The client broke the ring's positions: a malformed stream.
    bool broken() const { return broken_; }
    void start() { reader_ = wire::RingReader(header_, memory_.data() + wire::ring_data_offset); }

    long read(platform::Socket socket, uint8_t *at, size_t size, Time deadline,
              RingEvents &events);

  private:
    platform::SharedMemory memory_;
    wire::RingHeader *header_ = nullptr;
    wire::RingReader reader_;
    bool broken_ = false;
};

} // namespace server
