// The one framing loop: turns a connection's byte stream into messages, for
// pbview's listener and for the fuzz targets and tests, which feed it from
// memory.
//
// The stream is read in large pieces into a staging buffer, so that one read
// brings many small messages (the client batches them). A body wholly staged
// is handed over where it lies, read in place. One that is not lands in a
// MessageBuffer of its own: what is staged of it is copied there and the rest
// is read there directly, so a large raster lands once, in the buffer its
// picture then keeps.
//
// Limits: a message's first byte may wait until the caller's deadline, every
// later read progress_deadline; the body's buffer grows with the bytes that
// arrive, doubling, never with the length a message declares (declaring 64 MiB
// and sending nothing pins nothing); the buffers of all readers together stay
// within a ReceiveBudget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/ingest/message_buffer.h"

namespace server {

constexpr auto progress_deadline = std::chrono::seconds(5);

// What the buffers of all partly received messages may hold together.
class ReceiveBudget {
  public:
    explicit ReceiveBudget(size_t limit) : limit_(limit) {}
    // Takes more bytes; false (nothing taken) past the limit.
    bool take(size_t more);
    void give(size_t less) { held_ -= less; }

  private:
    std::atomic<size_t> held_{0};
    size_t limit_;
};

class MessageReader {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr Time no_deadline = Time::max();

    // Reads up to size bytes into at, waiting until the deadline: the bytes
    // read, 0 at the end of the stream, or platform::receive_failed or
    // receive_timed_out.
    using ReadSome = std::function<long(uint8_t *at, size_t size, Time deadline)>;

    enum Result : int {
        message = 1,    // a body is in buffer(), size() bytes
        end = 0,        // the stream ended (or was reset) between messages
        broken = -1,    // malformed, or ended inside a message
        timed_out = -2, // nothing by the deadline, or stalled inside a message
        no_room = -3,   // out of memory, or past the receive budget
    };

    // How much one read may bring: a client's batch.
    static constexpr size_t staging_size = size_t{64} << 10;

    MessageReader(ReceiveBudget &budget, ReadSome read);
    ~MessageReader();
    MessageReader(const MessageReader &) = delete;
    MessageReader &operator=(const MessageReader &) = delete;

    // Reads the next message: its body is size() bytes at body(), valid until
    // the next call, in the staging buffer or in landing().
    Result next(Time deadline);
    const uint8_t *body() const { return body_; }
    size_t size() const { return size_; }
    // The buffer a body that is not staged whole lands in: a picture may
    // take it (Store::apply), when its pixels lie there.
    MessageBuffer &landing() { return buffer_; }

    // Gives back to the budget what the buffer no longer holds (a picture
    // took it, or it shrank).
    void settle();

  private:
    bool grow(size_t capacity);
    bool count(size_t capacity);
    // Reads more into the staging buffer; what read_ answers.
    long fill(Time deadline);

    ReceiveBudget &budget_;
    ReadSome read_;
    std::unique_ptr<uint8_t[]> staged_;
    size_t begin_ = 0; // the staged bytes not yet handed over
    size_t end_ = 0;
    MessageBuffer buffer_;
    const uint8_t *body_ = nullptr;
    size_t size_ = 0;        // of the last message's body
    unsigned oversized_ = 0; // messages in a row much smaller than the buffer
    size_t counted_ = 0;     // of the buffer's capacity, in the budget
};

// Reads a byte stream held in memory, size bytes from bytes, at most piece
// bytes a read, as a socket would hand them over; at counts what was read.
MessageReader::ReadSome memory_reader(const uint8_t *bytes, size_t size, size_t &at,
                                    size_t piece = SIZE_MAX);

// Reads every message of a byte stream held in memory, pieces of at most piece
// bytes at a time, and decodes and checks each as pbview does. The number of
// well-formed messages, or -1 at the first malformed or cut message. For the
// fuzz targets and the tests.
long decode_stream(const uint8_t *bytes, size_t size, size_t piece = SIZE_MAX);

} // namespace server
