#include "listener.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "png_writer.h"
#include "text.h"

namespace pbview {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point no_deadline = Clock::time_point::max();

// The outcomes of reading a frame, besides 1 (read) and 0 (clean end).
constexpr int broken = -1;    // malformed or gone
constexpr int timed_out = -2; // no hello in time, or stalled inside a frame
constexpr int no_room = -3;   // out of memory, or past the receive budget

// The welcome is a few bytes into an empty socket: it never waits long.
constexpr int send_timeout_ms = 5000;

namespace net = pbv::net;

// Receives up to size bytes, waiting for them until deadline. The bytes
// read, 0 at the end of the stream, or a failure below.
long receive_some(net::Socket socket, uint8_t *at, size_t size, Clock::time_point deadline)
{
    int wait_ms = -1;
    if (deadline != no_deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
    }
    return net::receive_some(socket, at, size, wait_ms);
}

int failure(long received)
{
    return received == net::receive_timed_out ? timed_out : broken;
}

// Where a frame's buffer starts, and how much larger than the frames it holds
// it may stay, for how many frames, before it is given back.
constexpr size_t first_capacity = size_t{64} << 10;
constexpr size_t kept_slack = 4;
constexpr unsigned kept_frames = 16;

} // namespace

// The receiving side of a connection: one buffer, reused from frame to frame
// until a picture takes it.
struct Listener::Reader {
    FrameBuffer buffer;
    size_t size = 0;        // of the last frame's body
    unsigned oversized = 0; // frames in a row much smaller than the buffer
    size_t counted = 0;     // of the buffer's capacity, in the receive budget
};

// Takes room in the receive budget for the reader's buffer to grow to capacity.
bool Listener::budget(Reader &r, size_t capacity)
{
    const size_t more = capacity > r.counted ? capacity - r.counted : 0;
    size_t held = receiving_.load();
    do {
        if (held + more > options_.receive_budget) {
            return false;
        }
    } while (!receiving_.compare_exchange_weak(held, held + more));
    r.counted += more;
    return true;
}

// Gives back to the budget what the reader's buffer no longer holds.
void Listener::settle(Reader &r)
{
    const size_t capacity = r.buffer.capacity();
    if (capacity < r.counted) {
        receiving_ -= r.counted - capacity;
        r.counted = capacity;
    }
}

// Reads one frame's body into the reader's buffer: 1 read, 0 clean end of
// stream between frames, or one of the failures above. The first byte may
// wait until deadline; after it, each read may wait progress_deadline.
int Listener::read_frame(net::Socket socket, Reader &r, Clock::time_point deadline)
{
    uint8_t length[pbv::length_size];
    const long first = receive_some(socket, length, sizeof length, deadline);
    if (first == 0) {
        return 0;
    }
    if (first < 0) {
        return failure(first);
    }
    const auto next_deadline = [deadline] {
        return std::min(deadline, Clock::now() + progress_deadline);
    };
    for (auto got = static_cast<size_t>(first); got < sizeof length;) {
        const long more = receive_some(socket, length + got, sizeof length - got, next_deadline());
        if (more <= 0) {
            return more == 0 ? broken : failure(more);
        }
        got += static_cast<size_t>(more);
    }
    uint32_t body_size = 0;
    if (!pbv::read_length(length, body_size)) {
        return broken;
    }
    // A buffer much larger than the frames it has held for a while goes back.
    r.oversized = body_size * kept_slack < r.buffer.capacity() ? r.oversized + 1 : 0;
    if (r.oversized > kept_frames && r.buffer.capacity() > first_capacity) {
        r.buffer.shrink(std::max<size_t>(body_size, first_capacity));
        r.oversized = 0;
        settle(r);
    }
    // The buffer grows with the bytes that arrive, doubling, not with the
    // length a client declares: declaring 64 MiB and sending nothing pins
    // nothing. Each read takes all the room there is.
    const auto grow = [&](size_t capacity) {
        return budget(r, capacity) && r.buffer.reserve(capacity);
    };
    if (r.buffer.capacity() < std::min<size_t>(body_size, first_capacity) &&
        !grow(first_capacity)) {
        return no_room;
    }
    size_t got = 0;
    while (got < body_size) {
        if (got == r.buffer.capacity()) {
            const size_t grown = std::min<size_t>(body_size, std::max(first_capacity, 2 * got));
            // A spare buffer is taken only where the budget has room for it.
            if (!(r.buffer.adopt_spare(got) && budget(r, r.buffer.capacity())) && !grow(grown)) {
                return no_room;
            }
        }
        const size_t room = std::min<size_t>(body_size, r.buffer.capacity()) - got;
        const long read = receive_some(socket, r.buffer.data() + got, room, next_deadline());
        if (read <= 0) {
            return read == 0 ? broken : failure(read);
        }
        got += static_cast<size_t>(read);
    }
    r.size = body_size;
    return 1;
}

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
    return acceptor_.bind(options_.port, 64);
}

void Listener::start()
{
    acceptor_.start([this](net::Socket socket, const std::string &peer) { accept(socket, peer); });
}

void Listener::stop()
{
    acceptor_.stop();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (Connection &c : connections_) {
            if (!c.done) {
                net::shutdown(c.socket);
            }
        }
    }
    for (Connection &c : connections_) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
    connections_.clear();
    acceptor_.close();
}

void Listener::accept(net::Socket socket, const std::string &peer)
{
    try {
        const std::lock_guard<std::mutex> hold(lock_);
        // Finished connections are joined here, so threads never pile up.
        size_t waiting = 0;
        Connection *oldest = nullptr;
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();
                it = connections_.erase(it);
                continue;
            }
            if (!it->greeted && !it->pushed_out) {
                ++waiting;
                oldest = oldest == nullptr || it->accepted < oldest->accepted ? &*it : oldest;
            }
            ++it;
        }
        // Too many waiting for their hello: the oldest makes room. Its
        // thread sees the end of its stream, counts it and closes it.
        if (waiting >= max_waiting && oldest != nullptr) {
            net::shutdown(oldest->socket);
            oldest->pushed_out = true;
        }
        Connection &c = connections_.emplace_back();
        c.socket = socket;
        c.accepted = Clock::now();
        c.thread = std::thread([this, &c, peer] { serve(c, peer); });
    } catch (const std::exception &) { // no memory or no thread for it
        net::close(socket);
        store_.count(Counter::out_of_memory);
    }
}

// Counts the connection among those served, if there is room; under the lock.
bool Listener::greet(Connection &c)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (c.pushed_out) {
        return false;
    }
    const size_t served = static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const Connection &other) { return other.greeted && !other.done; }));
    if (served >= max_connections) {
        return false;
    }
    c.greeted = true;
    return true;
}

bool Listener::was_pushed_out(Connection &c)
{
    const std::lock_guard<std::mutex> hold(lock_);
    return c.pushed_out;
}

void Listener::serve(Connection &c, const std::string &peer)
{
    Reader reader;
    try {
        receive(c, peer, reader);
    } catch (const std::exception &) {
        store_.count(Counter::out_of_memory);
    }
    reader.buffer = FrameBuffer();
    settle(reader);
    const std::lock_guard<std::mutex> hold(lock_);
    net::close(c.socket);
    c.socket = net::no_socket;
    c.done = true;
}

void Listener::receive(Connection &c, const std::string &peer, Reader &reader)
{
    pbv::Message message;
    // The first message must be a hello of our version, within the deadline.
    const int hello = read_frame(c.socket, reader, Clock::now() + hello_deadline);
    if (hello == timed_out || (hello != 1 && was_pushed_out(c))) {
        store_.count(Counter::hello_timeouts);
        return;
    }
    if (hello == no_room) {
        store_.count(Counter::receive_memory_full);
        return;
    }
    if (hello != 1 || pbv::decode(reader.buffer.data(), reader.size, message) != nullptr ||
        message.kind != pbv::Kind::CreateDotGazerEngine) {
        store_.count(Counter::rejected_streams);
        return;
    }
    const pbv::Hello said = std::get<pbv::Hello>(pbv::to_call(message));
    if (said.version != pbv::protocol_version) {
        store_.count(Counter::rejected_streams);
        return;
    }
    if (!greet(c)) {
        store_.count(Counter::refused_connections);
        return;
    }
    const uint64_t session =
        store_.open_session(said.client, peer, said.dropped_calls, said.dropped_bytes);
    log_line(session, message);
    const uint32_t welcome[] = {pbv::protocol_version, static_cast<uint32_t>(session)};
    std::vector<uint8_t> answer;
    (void)pbv::encode(pbv::Kind::welcome, welcome, 2, nullptr, 0, answer);
    int got = 1;
    if (net::send_all(c.socket, answer.data(), answer.size(), send_timeout_ms)) {
        while ((got = read_frame(c.socket, reader, no_deadline)) == 1) {
            if (pbv::decode(reader.buffer.data(), reader.size, message) != nullptr) {
                got = broken;
                break;
            }
            bool more = true;
            try {
                more = handle(session, message, reader.buffer);
            } catch (const std::bad_alloc &) {
                store_.count(Counter::out_of_memory); // that message alone is lost
            }
            settle(reader);
            if (!more) {
                break;
            }
        }
    }
    store_.close_session(session);
    if (got == broken) {
        store_.count(Counter::rejected_streams);
    } else if (got == timed_out) {
        store_.count(Counter::stalled_streams);
    } else if (got == no_room) {
        store_.count(Counter::receive_memory_full);
    }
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
        store_.count(Counter::rejected_streams);
        return false;
    default:
        break;
    }
    if (pbv::check_arguments(message) != nullptr) {
        store_.count(Counter::rejected_messages);
        return true;
    }
    std::shared_ptr<const Picture> picture = store_.apply(session, pbv::to_call(message), frame);
    if (picture != nullptr && options_.writer != nullptr) {
        options_.writer->add(std::move(picture));
    }
    return true;
}

void Listener::log_line(uint64_t session, const pbv::Message &message)
{
    if (options_.log == nullptr) {
        return;
    }
    // Texts are whatever a client sent: escaped, so that none forges a line.
    const std::string line = log_escaped(pbv::describe(message));
    const std::lock_guard<std::mutex> hold(log_lock_);
    std::fprintf(options_.log, "%llu %s\n", static_cast<unsigned long long>(session), line.c_str());
    std::fflush(options_.log);
}

} // namespace pbview
