// Listening on loopback with POSIX sockets. Linux lets no other socket bind
// a port a listener holds (SO_REUSEPORT would, and is never set), so the port
// is ours alone; SO_REUSEADDR only lets a restarted viewer take it back while
// the old run's connections sit in TIME_WAIT.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/listen.h"
#include "system/files.h"

namespace platform {
namespace {

int fd_of(Socket socket)
{
    return static_cast<int>(socket);
}

} // namespace

bool listen_loopback(uint16_t port, int backlog, Socket &out, uint16_t &bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    out = fd;
    bound = ntohs(address.sin_port);
    return true;
}

Socket accept(Socket listener, std::string &peer, bool &gone)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd;
    while ((fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr *>(&address), &length,
                           SOCK_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    // A shut-down listener answers EINVAL; a connection reset before it was
    // taken, or a lack of descriptors, leaves the listener as it was.
    gone = fd < 0 && (errno == EINVAL || errno == EBADF || errno == ENOTSOCK);
    if (fd < 0) {
        return no_socket;
    }
    // The page's answers go out in pieces (head, then body): under Nagle the
    // body waits for the head's ACK, which a keep-alive client delays ~40 ms.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    try {
        peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void address_of(Socket socket, bool peer, std::string &ip, int &port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = fd_of(socket);
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (got == 0) {
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    }
    ip = text;
    port = got == 0 ? ntohs(address.sin_port) : 0;
}

// Shutting the listener down wakes the thread blocked in accept.
void stop_accepting(Socket listener)
{
    ::shutdown(fd_of(listener), SHUT_RDWR);
}

void close_accepted(Socket socket)
{
    ::close(fd_of(socket));
}

std::string last_error_text()
{
    return sys::error_text(errno);
}

} // namespace platform
