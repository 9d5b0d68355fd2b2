// The engine port: accepts clients on loopback, one thread each,
// and feeds their calls to the store.
//
// A client of version 3 or later is told, now and then, how many of its calls
// were taken (protocol.h), so that it can count what a viewer that dies never
// took. One of version 4 or later is offered a shared-memory ring for its
// bytes (ring_feed.h), unless options say not to.
//
// Nothing a client does holds another: a connection has 2 s for its hello and
// is not counted among the clients served until it has said it (newer ones
// push out the oldest waiting when too many wait); inside a message, a client
// that sends nothing for 5 s is cut off; the bytes of all partly received
// messages together stay within a budget; no exception leaves a connection's
// thread (without memory, the message is dropped or the connection ended,
// and counted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recording/record.h"
#include "server/history/store.h"
#include "server/ingest/acceptor.h"
#include "server/ingest/message_reader.h"
#include "server/ingest/ingest.h"
#include "server/ingest/ring_feed.h"

namespace server {

class PngWriter;

struct ListenerOptions {
    uint16_t port = 8000;
    PngWriter *writer = nullptr; // every picture goes to it, when not null
    std::FILE *log = nullptr;    // a line per message, or null
    recording::RecordWriter *record = nullptr; // every accepted message, or null
    // What the buffers of all partly received messages may hold together.
    size_t receive_budget = size_t{320} << 20;
    // Clients are offered a shared-memory ring (--no-shared-memory: never).
    bool shared_memory = true;
};

// Clients served at once; connections waiting for their hello, apart.
constexpr size_t max_connections = 64;
constexpr size_t max_waiting = 64;
constexpr auto hello_deadline = std::chrono::seconds(2);

class Listener {
  public:
    Listener(Store &store, ListenerOptions options);
    ~Listener();

    // Binds 127.0.0.1:port; false on failure (platform::last_error_text()).
    bool bind();
    uint16_t port() const { return acceptor_.port(); }
    void start();
    // Closes every connection and waits for their threads.
    void stop();

  private:
    class Acks;
    struct Connection : Accepted {
        std::chrono::steady_clock::time_point accepted;
        // When its receiving thread last read bytes (µs since the epoch): the
        // arrival of every message those bytes ended, read once per read
        // rather than once per message.
        int64_t read_us = 0;
        // Guarded by lock_:
        bool greeted = false;    // said hello, counted among those served
        bool pushed_out = false; // waited for its hello while newer ones came
    };

    void accept(platform::Socket socket, const std::string &peer);
    void serve(Connection &c, const std::string &peer);
    void receive(Connection &c, const std::string &peer, MessageReader &reader, Acks &acks,
                 Ingest &ingest, RingFeed &ring);
    int offer_ring(Connection &c, uint32_t version, RingFeed &ring);
    bool greet(Connection &c);
    bool was_pushed_out(Connection &c);
    bool handle(uint64_t session, const wire::Message &message, Ingest &ingest,
                MessageBuffer &buffer, const uint8_t *body, size_t body_size, int64_t arrived_us);
    void take_run(uint64_t session, const wire::Message &message, Ingest &ingest,
                  int64_t arrived);
    void log_line(uint64_t session, const wire::Message &message);

    Store &store_;
    ListenerOptions options_;
    Acceptor acceptor_;
    std::mutex lock_;
    std::list<Connection> connections_;
    std::mutex log_lock_;
    ReceiveBudget budget_; // for the readers' buffers
};

} // namespace server
