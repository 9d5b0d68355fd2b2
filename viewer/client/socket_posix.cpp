// POSIX sockets: non-blocking connect under poll, MSG_NOSIGNAL so that a gone
// viewer gives EPIPE instead of killing the host.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "socket.h"

namespace dgc::net {
namespace {

using Clock = std::chrono::steady_clock;

int fd_of(Socket socket)
{
    return static_cast<int>(socket);
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0: poll() takes a negative timeout as waiting forever, so a passed deadline must
    // poll once and return.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // An EINTR retries with the time still left; an error or hangup counts as ready, left for
        // the caller to find.
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool connect_one(const addrinfo *a, Clock::time_point deadline, int &out)
{
    // SOCK_CLOEXEC keeps the socket out of programs the host starts.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking so that the deadline, not connect(), bounds the wait; the socket stays so,
    // which send_all() and receive_all() rely on for EAGAIN.
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A connect still under way ends when the socket turns writable; SO_ERROR then tells
            // success (0) from refusal.
            if (error == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            } else if (error == EINPROGRESS) {
                // The deadline passed with the connect still pending.
                error = ETIMEDOUT;
            }
        }
        if (error == 0) {
            // The client batches its small calls itself: Nagle would only delay them.
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    // The service is the port in decimal, so no service lookup is done.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo *found = nullptr;
    if (::getaddrinfo(address, service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return Connect::unresolved;
    }
    // One deadline for every address: timeout_ms bounds the whole open, not each attempt.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    // AF_UNSPEC may give IPv6 and IPv4 addresses; they are tried in the order given until one
    // connects.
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
    // At most four chunks fit the fixed iovec array; more is refused before any byte goes.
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
        // Leading empty parts are passed over; once only empty parts remain, first reaches count
        // and the loop ends.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = count - first;
        if (progress != nullptr) {
            // Set before the call and cleared only after its bytes are added, so a thread that
            // sees in_call false also sees that call counted.
            progress->in_call.store(true);
        }
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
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
            // A full socket buffer waits for room until the deadline; any other error, or a
            // timeout, ends the send.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) {
                continue;
            }
            return false;
        }
        // Progress restarts the clock: only a viewer that takes nothing is cut off.
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        auto left = static_cast<size_t>(sent);
        while (left > 0 && first < count) {
            // Walks the parts by the bytes taken: parts of 10 and 5 with 12 sent leave the first
            // done and the second 2 bytes in, 3 left.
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

bool receive_all(Socket socket, void *data, size_t size, int timeout_ms)
{
    const int fd = fd_of(socket);
    // Unlike send_all(), the deadline covers the whole read and is not renewed by progress.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, at, size, 0);
        if (got > 0) {
            at += got;
            size -= static_cast<size_t>(got);
        } else if (got == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        } else if (!wait_for(fd, POLLIN, deadline)) {
            return false;
        }
    }
    return true;
}

bool peer_closed(Socket socket)
{
    pollfd p{fd_of(socket), POLLIN, 0};
    // No wait: any readable byte, hangup or error answers true, and so does a failing poll(),
    // which returns -1.
    return ::poll(&p, 1, 0) != 0;
}

// unloading is ignored here: closing the descriptor is all.
void close(Socket socket, bool)
{
    ::close(fd_of(socket));
}

// The pthread mutex lives on the heap behind native_, so the header names no pthread type.
Mutex::Mutex() : native_(new pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER)) {}

Mutex::~Mutex()
{
    auto *m = static_cast<pthread_mutex_t *>(native_);
    pthread_mutex_destroy(m);
    delete m;
}

void Mutex::lock()
{
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(native_));
}

bool Mutex::try_lock()
{
    return pthread_mutex_trylock(static_cast<pthread_mutex_t *>(native_)) == 0;
}

void Mutex::unlock()
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(native_));
}

namespace {

// raised keeps a notify that comes before wait(), and the loop in wait() rides out spurious
// wake-ups.
struct SignalState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    bool raised = false;
};

} // namespace

Signal::Signal()
{
    auto *s = new SignalState;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The condition times out by the monotonic clock, the same clock wait() reads its deadline
    // from.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&s->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    native_ = s;
}

void Signal::notify()
{
    auto *s = static_cast<SignalState *>(native_);
    pthread_mutex_lock(&s->lock);
    s->raised = true;
    pthread_cond_signal(&s->changed);
    pthread_mutex_unlock(&s->lock);
}

void Signal::wait(int timeout_ms)
{
    auto *s = static_cast<SignalState *>(native_);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Adds timeout_ms to now, carrying whole seconds: at tv_nsec 700000000 and 1500 ms,
    // nanoseconds is 1200000000, tv_sec gains 2 and tv_nsec becomes 200000000.
    const long nanoseconds = until.tv_nsec + static_cast<long>(timeout_ms % 1000) * 1000000L;
    until.tv_sec += timeout_ms / 1000 + nanoseconds / 1000000000L;
    until.tv_nsec = nanoseconds % 1000000000L;
    pthread_mutex_lock(&s->lock);
    while (!s->raised) {
        // A negative timeout waits for a notify alone; until is then unused.
        const int result = timeout_ms < 0 ? pthread_cond_wait(&s->changed, &s->lock)
                                          : pthread_cond_timedwait(&s->changed, &s->lock, &until);
        if (result == ETIMEDOUT) {
            break;
        }
    }
    // Cleared whichever way the wait ends, so each notify ends at most one wait.
    s->raised = false;
    pthread_mutex_unlock(&s->lock);
}

// The library is linked with -z nodelete: it stays loaded under its thread.
bool start_thread(void (*body)())
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(
        &thread, &attributes,
        [](void *run) -> void * {
            reinterpret_cast<void (*)()>(run)();
            return nullptr;
        },
        reinterpret_cast<void *>(body));
    pthread_attr_destroy(&attributes);
    return result == 0;
}

int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    // Whole milliseconds: tv_sec 12 and tv_nsec 345678901 give 12345.
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(int ms)
{
    const timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends the sleep early: the remainder is not slept again.
    nanosleep(&t, nullptr);
}

} // namespace dgc::net
