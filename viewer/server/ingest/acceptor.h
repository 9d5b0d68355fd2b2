// A listening socket on 127.0.0.1 and the thread that accepts on it, under
// the engine's wire and its page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/listen.h"
#include "platform/socket.h"

namespace server {

class Acceptor {
  public:
    // Called on the accepting thread with each new connection (which it then
    // owns) and its peer as "address:port".
    using OnAccept = std::function<void(platform::Socket socket, const std::string &peer)>;

    Acceptor() = default;
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Binds 127.0.0.1:port (0 picks a free one) and listens; false on failure,
    // platform::last_error_text() then saying why. A restarted viewer takes
    // its port back at once.
    bool bind(uint16_t port, int backlog);
    uint16_t port() const { return port_; }
    platform::Socket socket() const { return listener_; }

    void start(OnAccept on_accept);
    // Stops accepting and waits for the accepting thread; the socket stays
    // open until close().
    void stop();
    void close();

  private:
    void loop(const OnAccept &on_accept);

    platform::Socket listener_ = platform::no_socket;
    std::atomic<bool> stopping_{false};
    uint16_t port_ = 0;
    std::thread thread_;
};

// What both listeners keep of an accepted connection: its socket, the thread
// serving it, and whether that thread has ended (guarded by the listener's
// lock). end_connections and finish_connection work on it.
struct Accepted {
    platform::Socket socket = platform::no_socket;
    std::thread thread;
    bool done = false;
};

// Said by a connection's own thread as it ends: its record marked done and
// its socket taken from it under lock, where stopping and accepting look at
// both (accepting joins the thread later); then the socket closed, outside
// the lock, since a close may wait a moment for the peer's last word. A
// socket handed over elsewhere (no_socket here) is not closed.
inline void finish_connection(std::mutex &lock, Accepted &c)
{
    platform::Socket socket = platform::no_socket;
    {
        const std::lock_guard<std::mutex> hold(lock);
        std::swap(socket, c.socket);
        c.done = true;
    }
    if (socket != platform::no_socket) {
        platform::close_accepted(socket);
    }
}

// Ends the threads serving accepted connections, as both listeners stop:
// shuts down every socket still open (its thread's read then returns), then
// joins them all and forgets them.
template <typename Connections> void end_connections(std::mutex &lock, Connections &connections)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (auto &c : connections) {
            if (!c.done) {
                platform::shutdown(c.socket);
            }
        }
    }
    for (auto &c : connections) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
    connections.clear();
}

} // namespace server
