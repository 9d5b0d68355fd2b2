// A listening socket on 127.0.0.1 and the thread that accepts on it: the one
// socket layer under the engine's wire and its page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace pbview {

class Acceptor {
  public:
    // Called on the accepting thread with each new connection (which it then
    // owns) and its peer as "address:port".
    using OnAccept = std::function<void(int fd, const std::string &peer)>;

    Acceptor() = default;
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Binds 127.0.0.1:port (0 picks a free one) and listens; false with errno
    // set on failure. A restarted viewer takes its port back at once.
    bool bind(uint16_t port, int backlog);
    uint16_t port() const { return port_; }
    int fd() const { return listen_fd_; }

    void start(OnAccept on_accept);
    // Stops accepting and waits for the accepting thread; the socket stays
    // open until close().
    void stop();
    void close();

  private:
    void loop(const OnAccept &on_accept);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace pbview
