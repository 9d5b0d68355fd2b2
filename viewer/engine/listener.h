// The engine side of the wire: accepts clients on loopback, one thread each,
// and feeds their messages to the store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "record.h"
#include "store.h"

namespace pbview {

struct ListenerOptions {
    uint16_t port = 8000;
    std::string out_dir;      // empty: no PNG files
    std::FILE *log = nullptr; // a line per message, or null
    pbv::RecordWriter *record = nullptr; // every applied message, or null
};

class Listener {
  public:
    Listener(Store &store, ListenerOptions options);
    ~Listener();

    // Binds 127.0.0.1:port; false with errno set on failure.
    bool bind();
    uint16_t port() const { return port_; }
    void start();
    // Closes every connection and waits for their threads.
    void stop();

  private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;
    };

    void accept_loop();
    void serve(Connection &c, std::string peer);
    bool handle(uint64_t session, const pbv::Message &message, FrameBuffer &frame,
                size_t body_size);
    void log_line(uint64_t session, const pbv::Message &message);

    Store &store_;
    ListenerOptions options_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex lock_;
    std::list<Connection> connections_;
    std::mutex log_lock_;
};

} // namespace pbview
