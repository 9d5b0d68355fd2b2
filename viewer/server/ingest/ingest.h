// A session's messages as its connection delivers them, applied to the
// history: vector calls are gathered into a run and kept together (one lock
// and one change for many calls), anything else is applied alone
// (apply_message) once the run before it is kept, so the order holds. The
// connection keeps the run before it waits for more bytes (flush), so what
// a client has sent shows as soon as all of it has arrived.
#pragma once

#include <cstdint>
#include <utility>

#include "server/history/store.h"
#include "server/ingest/apply.h"
#include "server/ingest/message_reader.h"
#include "wire/protocol.h"

namespace server {

class Ingest {
  public:
    explicit Ingest(Store &store) : store_(store) {}
    ~Ingest() { flush(); }
    Ingest(const Ingest &) = delete;
    Ingest &operator=(const Ingest &) = delete;

    // The session the messages taken from now on belong to.
    void start(uint64_t session)
    {
        flush();
        session_ = session;
    }
    // Takes a decoded message, buffer holding its body unless it was read in
    // place; what apply_message answers. Throws std::bad_alloc when a vector
    // call finds no memory to wait in: that call alone is lost.
    Applied take(const wire::Message &message, MessageBuffer &buffer, int64_t time_ms)
    {
        if (take_shape(message, time_ms)) {
            return {Applied::kept, nullptr};
        }
        flush();
        return apply_message(store_, session_, message, buffer, time_ms);
    }
    // The common case alone, for the connection's loop: true when message was
    // a well-formed vector call, now in the run (nothing more to do with it:
    // no picture to hand on); false when it must go through take().
    bool take_shape(const wire::Message &message, int64_t time_ms)
    {
        if (!ShapeRun::keeps(message.kind) || wire::check_arguments(message) != nullptr) {
            return false;
        }
        add_to_run(message, time_ms);
        return true;
    }
    // Keeps the run gathered so far.
    void flush() { store_.add_shapes(session_, run_); }
    // read, made to keep the run first: what a connection's reader reads
    // through, so that nothing taken waits while it waits for bytes.
    MessageReader::ReadSome flushing(MessageReader::ReadSome read)
    {
        return [this, read = std::move(read)](uint8_t *at, size_t size,
                                              MessageReader::Time deadline) {
            flush();
            return read(at, size, deadline);
        };
    }

  private:
    void add_to_run(const wire::Message &message, int64_t time_ms);

    Store &store_;
    uint64_t session_ = 0;
    ShapeRun run_;
};

} // namespace server
