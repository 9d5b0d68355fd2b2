// POSIX sockets: non-blocking connect under poll, MSG_NOSIGNAL so that a gone
// viewer gives EPIPE instead of killing the host.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace platform {
namespace {

// Socket holds the descriptor as an integer; this narrows it back.
int fd_of(Socket socket)
{
    return static_cast<int>(socket);
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wait_ms(deadline, 60000));
        // Any event counts, POLLERR and POLLHUP included, so the caller's next call meets the
        // error itself.
        if (ready > 0) {
            return true;
        }
        // A wait longer than a poll may take goes round again.
        if ((ready == 0 && Clock::now() >= deadline) || (ready < 0 && errno != EINTR)) {
            // EINTR and a poll that ended before the deadline both go round; only the deadline
            // passing or another poll error gives false.
            return false;
        }
    }
}

bool connect_one(const addrinfo *a, Clock::time_point deadline, int &out)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs the host starts.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // When the descriptor cannot be made non-blocking, no connect is tried and it is closed.
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A connect in progress has finished once the socket is writable; SO_ERROR then holds
            // its outcome, 0 on success.
            if (error == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            } else if (error == EINPROGRESS) {
                // Still in progress at the deadline counts as timed out; any other connect error
                // stays nonzero, so the socket is closed.
                error = ETIMEDOUT;
            }
        }
        if (error == 0) {
            // The client batches its small calls itself: Nagle would only delay them.
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The socket stays non-blocking: every call below passes MSG_DONTWAIT and waits in
            // poll.
            out = fd;
            return true;
        }
    }
    ::close(fd);
    return false;
}

} // namespace

Connect open(const char *address, uint16_t port, int timeout_ms, Socket &out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is the port's digits, so no service lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo *found = nullptr;
    const int resolved = ::getaddrinfo(address, service.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        return resolved == EAI_MEMORY ? Connect::no_memory : Connect::unresolved;
    }
    // One deadline spans every address, so timeout_ms bounds the whole connect: a slow first
    // address can leave no time for the rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    // Addresses are tried in getaddrinfo's order until one connects and sets fd.
    for (const addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        (void)connect_one(a, deadline, fd);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        return Connect::failed;
    }
    out = fd;
    return Connect::ok;
}

bool send_all(Socket socket, const Chunk *chunks, size_t count, int timeout_ms, Progress *progress)
{
    const int fd = fd_of(socket);
    iovec parts[4];
    // More than four chunks is refused outright, with nothing sent.
    if (count > sizeof parts / sizeof parts[0]) {
        return false;
    }
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<void *>(chunks[i].data);
        parts[i].iov_len = chunks[i].size;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        // Each sendmsg is given only the unsent parts, from first on.
        message.msg_iovlen = count - first;
        if (progress != nullptr) {
            // sent is added before in_call is cleared, so a reader that sees in_call false can
            // rely on sent being exact.
            progress->in_call.store(true);
        }
        // MSG_DONTWAIT keeps any blocking in wait_for, under the deadline.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (progress != nullptr) {
            if (sent > 0) {
                progress->sent.fetch_add(static_cast<size_t>(sent));
            }
            progress->in_call.store(false);
        }
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full buffer waits for room until the deadline; any other error, or the deadline
            // passing, ends the send with false.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) {
                continue;
            }
            return false;
        }
        // Progress restarts the clock: only a viewer that takes nothing is cut off.
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // The sent bytes are walked over the parts: with parts of 10 and 20 bytes and 15 sent, the
        // first is emptied and first moves on, and the second starts 5 bytes in with 15 left.
        auto left = static_cast<size_t>(sent);
        while (left > 0 && first < count) {
            const size_t step = left < parts[first].iov_len ? left : parts[first].iov_len;
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            left -= step;
            if (parts[first].iov_len == 0) {
                ++first;
            }
        }
    }
    return true;
}

long receive_some(Socket socket, void *data, size_t size, int timeout_ms)
{
    const int fd = fd_of(socket);
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // Tried before any wait, so data already there is taken at once; 0 is the end of the
        // stream, returned as it is.
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return receive_failed;
        }
        // wait_for fails at the deadline or on a poll error; the clock tells which of the two to
        // answer.
        if (!wait_for(fd, POLLIN, deadline)) {
            return Clock::now() >= deadline ? receive_timed_out : receive_failed;
        }
    }
}

long send_some(Socket socket, const void *data, size_t size, int timeout_ms)
{
    const int fd = fd_of(socket);
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Returns 0 when size is 0; otherwise what the socket took, possibly less than size.
        if (sent >= 0) {
            return static_cast<long>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(fd, POLLOUT, deadline)) {
            return -1;
        }
    }
}

bool wait_readable(Socket socket, int timeout_ms)
{
    return wait_for(fd_of(socket), POLLIN, deadline_after(timeout_ms));
}

bool wait_writable(Socket socket, int timeout_ms)
{
    return wait_for(fd_of(socket), POLLOUT, deadline_after(timeout_ms));
}

bool peer_closed(Socket socket)
{
    // A zero timeout only looks: data, hangup or error all give true, as the header's rule has it.
    pollfd p{fd_of(socket), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// unloading is not used: there is no socket layer here to keep or end.
void close(Socket socket, bool)
{
    ::close(fd_of(socket));
}

void shutdown(Socket socket)
{
    ::shutdown(fd_of(socket), SHUT_RDWR);
}

} // namespace platform
