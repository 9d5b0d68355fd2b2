/*
 * Binds a TCP listener on the loopback address and runs one thread that polls it alongside a
 * self-pipe, handing each accepted descriptor and its "address:port" to a callback. The pipe
 * exists only to wake that thread: stop() writes a byte to it and joins. Calls go bind(), start(),
 * then stop() before close().
 */
#include "acceptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pbview {

Acceptor::~Acceptor()
{
    // Stop first: the accepting thread still polls the descriptors that close() releases.
    stop();
    close();
}

bool Acceptor::bind(uint16_t port, int backlog)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    const int yes = 1;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname reads back the port the system picked when port 0 was asked. On failure,
    // descriptors opened so far stay open until close().
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, backlog) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

void Acceptor::start(OnAccept on_accept)
{
    thread_ = std::thread([this, on_accept = std::move(on_accept)] { loop(on_accept); });
}

void Acceptor::stop()
{
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
}

void Acceptor::close()
{
    for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void Acceptor::loop(const OnAccept &on_accept)
{
    for (;;) {
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake is checked before accepting, so a stop wins over a connection that arrived at
        // the same moment.
        if (waits[1].revents != 0) {
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // "?" is kept if inet_ntop fails.
        char address[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        try {
            on_accept(fd, std::string(address) + ":" + std::to_string(ntohs(peer.sin_port)));
        } catch (const std::exception &) { // no memory for the peer's name
            ::close(fd);
        }
    }
}

} // namespace pbview
