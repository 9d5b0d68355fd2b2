#include "server/ingest/listener.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "platform/deadline.h"
#include "server/ingest/apply.h"
#include "server/output/png_writer.h"
#include "server/render/text.h"
#include "wire/line_runs.h"

namespace server {
namespace {

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using Clock = std::chrono::steady_clock;

// The welcome is a few bytes into an empty socket: it never waits long.
constexpr int send_timeout_ms = 5000;


// Receives up to size bytes, waiting for them until deadline.
long receive_some(platform::Socket socket, uint8_t *at, size_t size, Clock::time_point deadline)
{
    // No deadline (MessageReader::no_deadline) waits without limit.
    return platform::receive_some(socket, at, size, platform::wait_ms(deadline));
}

// While bytes keep coming, what was taken is acknowledged this often.
constexpr auto busy_ack_interval = std::chrono::milliseconds(1);

} // namespace

// A connection's acknowledgements (protocol.h), decided where it reads:
// when nothing is there to read (all the client sent was taken) before the
// read waits, and once a millisecond while bytes keep coming; never a call
// alone. Sent without waiting, so a client that reads nothing only misses
// some (each counts from the start); one the socket took in part is
// finished before the next begins.
class Listener::Acks final : public RingEvents {
  public:
    explicit Acks(platform::Socket socket) : socket_(socket) {}

    bool on = false; // the client's version hears them
    uint64_t calls = 0;
    uint64_t bytes = 0;

    // Reading from a ring, the same points in time, told by the feed; and
    // whenever the client waits for room.
    void took_bytes() override
    {
        if (Clock::now() >= due_) {
            send(socket_);
        }
    }
    void all_taken() override { send(socket_); }
    void room_wanted() override { send(socket_, true); }

    long read(platform::Socket socket, uint8_t *at, size_t size, Clock::time_point deadline)
    {
        if (on) {
            const long got = platform::receive_some(socket, at, size, 0);
            if (got != platform::receive_timed_out) {
                if (got > 0 && Clock::now() >= due_) {
                    send(socket);
                }
                return got;
            }
            send(socket); // all taken: said before waiting
        }
        return receive_some(socket, at, size, deadline);
    }

    // force: even when nothing new was taken (a client waits to hear).
    void send(platform::Socket socket, bool force = false)
    {
        due_ = Clock::now() + busy_ack_interval;
        if (!finish(socket) || (calls == said_calls_ && !force)) {
            return;
        }
        const auto ack =
            wire::scalar_message(wire::Kind::ack, static_cast<uint32_t>(calls),
                               static_cast<uint32_t>(calls >> 32), static_cast<uint32_t>(bytes),
                               static_cast<uint32_t>(bytes >> 32));
        static_assert(sizeof ack.words == sizeof out_, "an acknowledgement's buffer");
        std::memcpy(out_, ack.words, sizeof out_);
        at_ = 0;
        said_calls_ = calls;
        (void)finish(socket);
    }

  private:
    // True when nothing is left to send.
    bool finish(platform::Socket socket)
    {
        if (at_ < sizeof out_) {
            const long sent = platform::send_some(socket, out_ + at_, sizeof out_ - at_, 0);
            at_ += sent > 0 ? static_cast<size_t>(sent) : 0;
        }
        return at_ == sizeof out_;
    }

    platform::Socket socket_;
    uint8_t out_[wire::length_size + wire::ack_body_size] = {};
    size_t at_ = sizeof out_;
    uint64_t said_calls_ = 0;
    Clock::time_point due_{};
};

Listener::Listener(Store &store, ListenerOptions options)
    : store_(store), options_(std::move(options)), budget_(options_.receive_budget)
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
    if (options_.shared_memory) {
        platform::SharedMemory::sweep(); // what viewers killed while offering left
    }
    acceptor_.start(
        [this](platform::Socket socket, const std::string &peer) { accept(socket, peer); });
}

void Listener::stop()
{
    acceptor_.stop();
    end_connections(lock_, connections_);
    acceptor_.close();
}

void Listener::accept(platform::Socket socket, const std::string &peer)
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
            platform::shutdown(oldest->socket);
            oldest->pushed_out = true;
        }
        Connection &c = connections_.emplace_back();
        c.socket = socket;
        c.accepted = Clock::now();
        c.thread = std::thread([this, &c, peer] { serve(c, peer); });
    } catch (const std::exception &) { // no memory or no thread for it
        platform::close_accepted(socket);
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
    try {
        Acks acks(c.socket);
        Ingest ingest(store_);
        RingFeed ring;
        // What was taken is kept before the reader asks for more, and so
        // before an acknowledgement says it was taken or the read waits.
        MessageReader reader(
            budget_, ingest.flushing([&c, &acks, &ring](uint8_t *at, size_t size,
                                                       MessageReader::Time deadline) {
                const long got = ring.on() ? ring.read(c.socket, at, size, deadline, acks)
                                           : acks.read(c.socket, at, size, deadline);
                if (got > 0) {
                    c.read_us = now_us();
                }
                return got;
            }));
        receive(c, peer, reader, acks, ingest, ring);
    } catch (const std::exception &) {
        store_.count(Counter::out_of_memory);
    }
    finish_connection(lock_, c);
}

// After the welcome, to a client of a version that hears it: the offer of a
// ring (an empty one when there is none to give), and the client's answer,
// read straight from the socket (nothing else may come before it). As
// MessageReader says: message when the stream goes on, end when the client
// closed instead of answering (as one that ends after its welcome), broken
// when it answered wrongly or not in time.
int Listener::offer_ring(Connection &c, uint32_t version, RingFeed &ring)
{
    if (version < wire::ring_from_version) {
        return MessageReader::message;
    }
    const bool made = options_.shared_memory && ring.make();
    const uint32_t size = made ? static_cast<uint32_t>(wire::ring_region_size) : 0;
    std::vector<uint8_t> offer;
    if (!wire::encode(wire::Kind::offer, &size, 1, made ? ring.name() : "", 0, offer) ||
        !platform::send_all(c.socket, offer.data(), offer.size(), send_timeout_ms)) {
        return MessageReader::end; // gone: the send's only failure here
    }
    if (!made) {
        return MessageReader::message;
    }
    const auto expected = wire::scalar_message(wire::Kind::ring_taken, uint32_t{0});
    uint8_t answer[sizeof expected.words];
    uint32_t body_size = 0;
    wire::Message taken;
    const bool received = platform::receive_all(
        c.socket, answer, sizeof answer,
        static_cast<int>(std::chrono::milliseconds(hello_deadline).count()));
    ring.taken(); // mapped, declined or gone: the name is no longer needed
    if (!received) {
        // Closed or reset: it ended; silent past the deadline: it broke the handshake.
        return platform::peer_closed(c.socket) ? MessageReader::end : MessageReader::broken;
    }
    if (!wire::read_length(answer, body_size) || body_size != sizeof answer - wire::length_size ||
        wire::decode(answer + wire::length_size, body_size, taken) != nullptr ||
        taken.kind != wire::Kind::ring_taken || taken.scalars[0] > 1) {
        return MessageReader::broken;
    }
    if (taken.scalars[0] == 1) {
        ring.start();
    }
    return MessageReader::message;
}

void Listener::receive(Connection &c, const std::string &peer, MessageReader &reader, Acks &acks,
                       Ingest &ingest, RingFeed &ring)
{
    wire::Message message;
    // The first message must be a hello of our version, within the deadline.
    const int hello = reader.next(Clock::now() + hello_deadline);
    if (hello == MessageReader::timed_out || (hello != MessageReader::message && was_pushed_out(c))) {
        store_.count(Counter::hello_timeouts);
        return;
    }
    if (hello == MessageReader::no_room) {
        store_.count(Counter::receive_memory_full);
        return;
    }
    if (hello != MessageReader::message ||
        wire::decode(reader.body(), reader.size(), message) != nullptr ||
        message.kind != wire::Kind::CreateDotGazerEngine) {
        store_.count(Counter::rejected_streams);
        return;
    }
    const wire::Hello said = std::get<wire::Hello>(wire::to_call(message));
    if (said.version < wire::first_protocol_version || said.version > wire::protocol_version) {
        store_.count(Counter::rejected_streams);
        return;
    }
    if (!greet(c)) {
        store_.count(Counter::refused_connections);
        return;
    }
    const int64_t opened = now_us();
    const uint64_t session = store_.open_session(said.client, peer, said.dropped_calls,
                                                 said.dropped_bytes, opened / 1000);
    if (options_.record != nullptr) {
        options_.record->session_open(session, opened, said.client, peer, said.dropped_calls,
                                      said.dropped_bytes);
    }
    ingest.start(session);
    log_line(session, message);
    // The client's own version: an older client is answered as it expects.
    const uint32_t welcome[wire::welcome_scalars] = {said.version, static_cast<uint32_t>(session)};
    std::vector<uint8_t> answer;
    (void)wire::encode(wire::Kind::welcome, welcome, wire::welcome_scalars, nullptr, 0, answer);
    int got = MessageReader::message;
    bool ready = platform::send_all(c.socket, answer.data(), answer.size(), send_timeout_ms);
    if (ready) {
        got = offer_ring(c, said.version, ring);
        ready = got == MessageReader::message;
    }
    if (ready) {
        if (ring.on()) {
            store_.note_shared_memory(session);
        }
        acks.on = said.version >= wire::acks_from_version;
        while ((got = reader.next(MessageReader::no_deadline)) == MessageReader::message) {
            if (wire::decode(reader.body(), reader.size(), message) != nullptr) {
                got = MessageReader::broken;
                break;
            }
            if (message.kind == wire::Kind::DestroyEngine) {
                ingest.flush();
                acks.send(c.socket); // what came before the goodbye, all taken
            } else {
                acks.calls += wire::calls_in(message);
                acks.bytes += wire::length_size + reader.size();
            }
            bool more = true;
            try {
                more = handle(session, message, ingest, reader.landing(), reader.body(),
                              reader.size(), c.read_us);
            } catch (const std::bad_alloc &) {
                store_.count(Counter::out_of_memory); // that message alone is lost
            }
            reader.settle();
            if (!more) {
                break;
            }
        }
    }
    if (ring.broken()) {
        got = MessageReader::broken;
    }
    ingest.flush();
    store_.close_session(session);
    if (options_.record != nullptr) {
        options_.record->session_close(session, now_us());
    }
    if (got == MessageReader::broken) {
        store_.count(Counter::rejected_streams);
    } else if (got == MessageReader::timed_out) {
        store_.count(Counter::stalled_streams);
    } else if (got == MessageReader::no_room) {
        store_.count(Counter::receive_memory_full);
    }
}

// Applies one message; false when the stream should end (a goodbye, or a
// second hello, which is malformed).
bool Listener::handle(uint64_t session, const wire::Message &message, Ingest &ingest,
                      MessageBuffer &buffer, const uint8_t *body, size_t body_size, int64_t arrived)
{
    if (wire::is_run(message.kind) && wire::check_arguments(message) == nullptr) {
        take_run(session, message, ingest, arrived);
        return true;
    }
    log_line(session, message);
    if (ingest.take_shape(message, arrived / 1000)) {
        if (options_.record != nullptr) {
            options_.record->message(session, arrived, body, body_size);
        }
        return true;
    }
    Applied applied = ingest.take(message, buffer, arrived / 1000);
    if (applied.what == Applied::end || applied.what == Applied::broken) {
        return false;
    }
    if (applied.what == Applied::refused) {
        return true;
    }
    std::shared_ptr<const Picture> &picture = applied.picture;
    if (options_.record != nullptr) {
        // A large picture took the message, which holds the whole body: the
        // recording shares it. Anything else is copied before the message is reused.
        if (picture != nullptr && picture->buffer.data() == body) {
            options_.record->message(session, arrived, picture, body, body_size);
        } else {
            options_.record->message(session, arrived, body, body_size);
        }
    }
    if (picture != nullptr && options_.writer != nullptr) {
        options_.writer->add(std::move(picture));
    }
    return true;
}

// A run of lines: kept in bulk, logged and recorded line by line, each as the
// DrawLine call it stands for, so that a log or a recording reads the same
// whichever way the calls came.
void Listener::take_run(uint64_t session, const wire::Message &message, Ingest &ingest,
                        int64_t arrived)
{
    (void)ingest.take_shape(message, arrived / 1000);
    if (options_.log == nullptr && options_.record == nullptr) {
        return;
    }
    const wire::LineRun run = wire::to_line_run(message);
    for (size_t i = 0; i < run.lines(); ++i) {
        const wire::Line l = run[i];
        const auto line =
            wire::scalar_message(wire::Kind::DrawLine, l.x1, l.y1, l.x2, l.y2, l.width, l.color);
        const auto *body = reinterpret_cast<const uint8_t *>(line.words + 1);
        const size_t body_size = sizeof line.words - wire::length_size;
        wire::Message call;
        if (options_.log != nullptr && wire::decode(body, body_size, call) == nullptr) {
            log_line(session, call);
        }
        if (options_.record != nullptr) {
            options_.record->message(session, arrived, body, body_size);
        }
    }
}

void Listener::log_line(uint64_t session, const wire::Message &message)
{
    if (options_.log == nullptr) {
        return;
    }
    // Texts are whatever a client sent: escaped, so that none forges a line.
    const std::string line = log_escaped(wire::describe(message));
    const std::lock_guard<std::mutex> hold(log_lock_);
    std::fprintf(options_.log, "%llu %s\n", static_cast<unsigned long long>(session), line.c_str());
    std::fflush(options_.log);
}

} // namespace server
