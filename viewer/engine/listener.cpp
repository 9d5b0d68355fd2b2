#include "listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "picture_png.h"

namespace pbview {
namespace {

// More clients than this at once are turned away at the door.
constexpr size_t max_connections = 64;

// Reads exactly size bytes; false at end of stream or on error.
bool read_exact(int fd, uint8_t *at, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, at, size, 0);
        if (got > 0) {
            at += got;
            size -= static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool write_exact(int fd, const uint8_t *at, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent > 0) {
            at += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Where a frame's buffer starts, and how much larger than the frames it holds
// it may stay, for how many frames, before it is given back.
constexpr size_t first_capacity = size_t{64} << 10;
constexpr size_t kept_slack = 4;
constexpr unsigned kept_frames = 16;

// The receiving side of a connection: one buffer, reused from frame to frame
// until a picture takes it.
struct Reader {
    FrameBuffer buffer;
    size_t size = 0;        // of the last frame's body
    unsigned oversized = 0; // frames in a row much smaller than the buffer
};

// Reads one frame's body into the reader's buffer. 1 read, 0 clean end of
// stream between frames, -1 malformed, broken or out of memory.
int read_frame(int fd, Reader &r)
{
    uint8_t length[pbv::length_size];
    ssize_t first;
    while ((first = ::recv(fd, length, sizeof length, 0)) < 0 && errno == EINTR) {
    }
    if (first == 0) {
        return 0;
    }
    uint32_t body_size = 0;
    if (first < 0 || !read_exact(fd, length + first, sizeof length - static_cast<size_t>(first)) ||
        !pbv::read_length(length, body_size)) {
        return -1;
    }
    // A buffer much larger than the frames it has held for a while goes back.
    r.oversized = body_size * kept_slack < r.buffer.capacity() ? r.oversized + 1 : 0;
    if (r.oversized > kept_frames && r.buffer.capacity() > first_capacity) {
        r.buffer.shrink(std::max<size_t>(body_size, first_capacity));
        r.oversized = 0;
    }
    // The buffer grows with the bytes that arrive, doubling, not with the
    // length a client declares: declaring 64 MiB and sending nothing pins
    // nothing. Each read takes all the room there is.
    if (r.buffer.capacity() < std::min<size_t>(body_size, first_capacity) &&
        !r.buffer.reserve(first_capacity)) {
        return -1;
    }
    size_t got = 0;
    while (got < body_size) {
        if (got == r.buffer.capacity() && !r.buffer.adopt_spare(got)) {
            const size_t grown = std::max(first_capacity, 2 * got);
            if (!r.buffer.reserve(std::min<size_t>(body_size, grown))) {
                return -1;
            }
        }
        const size_t room = std::min<size_t>(body_size, r.buffer.capacity()) - got;
        const ssize_t read = ::recv(fd, r.buffer.data() + got, room, 0);
        if (read > 0) {
            got += static_cast<size_t>(read);
        } else if (read == 0 || errno != EINTR) {
            return -1;
        }
    }
    r.size = body_size;
    return 1;
}

} // namespace

Listener::Listener(Store &store, ListenerOptions options)
    : store_(store), options_(std::move(options))
{
}

Listener::~Listener()
{
    stop();
}

bool Listener::bind()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    // A restarted viewer takes its port back at once, despite old connections.
    const int yes = 1;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

void Listener::start()
{
    acceptor_ = std::thread([this] { accept_loop(); });
}

void Listener::stop()
{
    if (acceptor_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (Connection &c : connections_) {
            ::shutdown(c.fd, SHUT_RDWR);
        }
    }
    for (Connection &c : connections_) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
    connections_.clear();
    for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void Listener::accept_loop()
{
    for (;;) {
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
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
        char address[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const std::string name = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
        const std::lock_guard<std::mutex> hold(lock_);
        // Finished connections are joined here, so threads never pile up.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        if (connections_.size() >= max_connections) {
            ::close(fd);
            store_.count_rejected_stream();
            continue;
        }
        Connection &c = connections_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c, name] { serve(c, name); });
    }
}

void Listener::serve(Connection &c, std::string peer)
{
    Reader reader;
    pbv::Message message;
    uint64_t session = 0;
    bool malformed = false;
    // The first message must be a hello of our version; anything else ends the stream.
    if (read_frame(c.fd, reader) == 1 &&
        pbv::decode(reader.buffer.data(), reader.size, message) == nullptr &&
        message.kind == pbv::Kind::CreateDotGazerEngine &&
        message.scalars[0] == pbv::protocol_version) {
        const auto wide = [&message](size_t low) {
            return uint64_t{message.scalars[low]} | uint64_t{message.scalars[low + 1]} << 32;
        };
        session = store_.open_session(std::string(message.text), peer, wide(1), wide(3));
        log_line(session, message);
        const uint32_t welcome[] = {pbv::protocol_version, static_cast<uint32_t>(session)};
        std::vector<uint8_t> answer;
        (void)pbv::encode(pbv::Kind::welcome, welcome, 2, nullptr, 0, answer);
        if (write_exact(c.fd, answer.data(), answer.size())) {
            for (;;) {
                const int got = read_frame(c.fd, reader);
                if (got <= 0) {
                    malformed = got < 0;
                    break;
                }
                if (pbv::decode(reader.buffer.data(), reader.size, message) != nullptr) {
                    malformed = true;
                    break;
                }
                if (!handle(session, message, reader.buffer)) {
                    break;
                }
            }
        }
        store_.close_session(session);
    } else {
        malformed = true;
    }
    if (malformed) {
        store_.count_rejected_stream();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
}

// Applies one message; false when the stream should end (a goodbye, or a
// second hello, which is malformed).
bool Listener::handle(uint64_t session, const pbv::Message &message, FrameBuffer &frame)
{
    log_line(session, message);
    switch (message.kind) {
    case pbv::Kind::DestroyEngine:
        return false;
    case pbv::Kind::CreateDotGazerEngine:
    case pbv::Kind::welcome:
        store_.count_rejected_stream();
        return false;
    default:
        break;
    }
    const std::shared_ptr<const Picture> picture = store_.apply(session, message, frame);
    if (picture != nullptr && !options_.out_dir.empty() &&
        !write_png_file(options_.out_dir, *picture)) {
        std::fprintf(stderr, "pbview: cannot write picture %llu to %s\n",
                     static_cast<unsigned long long>(picture->id), options_.out_dir.c_str());
    }
    return true;
}

void Listener::log_line(uint64_t session, const pbv::Message &message)
{
    if (options_.log == nullptr) {
        return;
    }
    const std::string line = pbv::describe(message);
    const std::lock_guard<std::mutex> hold(log_lock_);
    std::fprintf(options_.log, "%llu %s\n", static_cast<unsigned long long>(session), line.c_str());
    std::fflush(options_.log);
}

} // namespace pbview
