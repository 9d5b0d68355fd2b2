/*
 * Sets up a connection to the viewer. A hello frame carries the protocol version, the client name
 * and the 64-bit loss counts, each split into two 32-bit words. A fixed-size welcome comes back,
 * followed by an offer that may name a shared-memory ring to map and answer. open_link runs this
 * exchange at once and keeps the refusal record up to date. start_reconnect and check_welcome
 * split it across background rounds, moving the link from down to welcoming to up under
 * buffer_lock. reopen_now runs it at once. In every path, loss counts are read under buffer_lock
 * before the hello and only that snapshot is subtracted after the welcome.
 */
#include "client/handshake.h"

#include <cstring>
#include <mutex> // std::lock_guard
#include <string>
#include <vector>

#include "client/dg_client.h"
#include "client/encode.h"
#include "client/refusals.h"
#include "client/sending.h"
#include "wire/calls.h"

namespace client {
namespace {

// The welcome body has a fixed size, so the length prefix and the body are read together in one
// receive.
constexpr size_t welcome_size = wire::length_size + wire::welcome_body_size;
// An offer's largest body: its kind, the ring's size, its name.
constexpr uint32_t offer_body_most = 4 + 4 + 4 + platform::SharedMemory::name_capacity;

// 0, DG_CLIENT_REFUSED when it could not be sent, or DG_CLIENT_NO_MEMORY.
int32_t send_hello(Connection connection, const char *client_name, uint64_t lost_calls,
                   uint64_t lost_bytes)
{
    // Scalar order is version, calls low, calls high, bytes low, bytes high; for example
    // lost_calls 0x100000002 goes as the words 2 then 1.
    const uint32_t hello[] = {wire::protocol_version,
                              static_cast<uint32_t>(lost_calls),
                              static_cast<uint32_t>(lost_calls >> 32),
                              static_cast<uint32_t>(lost_bytes),
                              static_cast<uint32_t>(lost_bytes >> 32)};
    std::vector<uint8_t> head;
    switch (encode_frame(wire::Kind::CreateDotGazerEngine, hello, 5, client_name, 0, head)) {
    case Encoded::ok:
        break;
    case Encoded::bad_arguments:
        return DG_CLIENT_REFUSED;
    case Encoded::no_memory:
        return DG_CLIENT_NO_MEMORY;
    }
    const platform::Chunk chunk{head.data(), head.size()};
    return transport().send(connection, &chunk, 1, send_timeout_ms, nullptr) ? 0
                                                                             : DG_CLIENT_REFUSED;
}

// Reads the offer that follows the welcome and answers it: the ring mapped
// into ring and said taken, or said declined (a ring this transport may not
// use, or cannot map). An empty offer needs no answer. False when the
// connection failed or the offer is malformed.
bool take_offer(Connection connection, int timeout_ms, RingLink &ring)
{
    const Transport &t = transport();
    uint8_t bytes[wire::length_size + offer_body_most];
    uint32_t body_size = 0;
    wire::Message offer;
    // The length is checked against offer_body_most before the body is received, so the body
    // always fits in bytes; a larger length counts as malformed, as does any kind other than
    // offer.
    if (!t.receive(connection, bytes, wire::length_size, timeout_ms) ||
        !wire::read_length(bytes, body_size) || body_size > offer_body_most ||
        !t.receive(connection, bytes + wire::length_size, body_size, timeout_ms) ||
        wire::decode(bytes + wire::length_size, body_size, offer) != nullptr ||
        offer.kind != wire::Kind::offer) {
        return false;
    }
    // No ring name means no ring is offered, and the viewer then expects no ring_taken answer.
    if (offer.text.empty()) {
        return true;
    }
    char name[platform::SharedMemory::name_capacity] = "";
    // The name needs room for its terminating zero, so a text of exactly name_capacity bytes does
    // not fit; name starts zero-filled, so any copied text is terminated.
    const bool fits = offer.text.size() < sizeof name;
    if (fits) {
        std::memcpy(name, offer.text.data(), offer.text.size());
    }
    // Any failed condition, including a name that does not fit or a size other than
    // ring_region_size, is answered as declined (0) while the connection is kept.
    const bool taken = fits && t.shares_memory && offer.scalars[0] == wire::ring_region_size &&
                       ring.map(name);
    const auto answer = wire::scalar_message(wire::Kind::ring_taken, uint32_t{taken ? 1u : 0u});
    const platform::Chunk chunk{answer.words, sizeof answer.words};
    // When the answer cannot be sent, the ring is closed so that no mapped ring outlives the
    // failed connection.
    if (!t.send(connection, &chunk, 1, send_timeout_ms, nullptr)) {
        ring.close();
        return false;
    }
    return true;
}

// Reads the welcome within timeout_ms, then the offer after it (take_offer()).
bool read_welcome(Connection connection, int timeout_ms, RingLink &ring)
{
    uint8_t answer[welcome_size];
    uint32_t body_size = 0;
    wire::Message welcome;
    // Short-circuiting means the offer is read only after a well-formed welcome whose version
    // matches protocol_version.
    return transport().receive(connection, answer, sizeof answer, timeout_ms) &&
           wire::read_length(answer, body_size) && body_size == wire::welcome_body_size &&
           wire::decode(answer + wire::length_size, body_size, welcome) == nullptr &&
           welcome.kind == wire::Kind::welcome &&
           std::get<wire::Hello>(wire::to_call(welcome)).version == wire::protocol_version &&
           take_offer(connection, timeout_ms, ring);
}

int32_t connect_code(platform::Connect result)
{
    switch (result) {
    case platform::Connect::unresolved:
        return DG_CLIENT_UNRESOLVED;
    case platform::Connect::no_memory:
        return DG_CLIENT_NO_MEMORY;
    // Every other Connect result is reported as unreachable.
    default:
        return DG_CLIENT_UNREACHABLE;
    }
}

} // namespace

int32_t open_link(const char *address, uint16_t port, const char *client_name, Connection &out,
                  RingLink &ring)
{
    Connection connection = no_connection;
    // refusal_now either answers a place refused lately with its code, or hands back in connection
    // a hello still waiting there.
    if (const int32_t code = refusal_now(address, port, client_name, connection); code != 0) {
        return code;
    }
    const Transport &t = transport();
    if (connection != no_connection) {
        // A waiting hello with nothing to read is refused again at once, without waiting, and its
        // connection is passed on to refuse() so it is kept.
        if (!t.has_news(connection)) {
            refuse(address, port, DG_CLIENT_REFUSED, connection, client_name);
            return DG_CLIENT_REFUSED;
        }
        if (read_welcome(connection, welcome_timeout_ms, ring)) {
            out = connection;
            return 0;
        }
        // A waiting connection that answered wrongly is dropped, and a fresh connect is tried
        // below.
        t.close(connection, false); // the viewer went away: knock again
        connection = no_connection;
    }
    const platform::Connect connected = t.connect(address, port, connect_timeout_ms, connection);
    if (connected != platform::Connect::ok) {
        // Memory is not the place's fault: it is not refused for that.
        if (connected != platform::Connect::no_memory) {
            refuse(address, port, connect_code(connected), no_connection, client_name);
        }
        return connect_code(connected);
    }
    if (const int32_t code = send_hello(connection, client_name, 0, 0); code != 0) {
        t.close(connection, false);
        if (code == DG_CLIENT_REFUSED) {
            refuse(address, port, code, no_connection, client_name);
        }
        return code;
    }
    if (!read_welcome(connection, welcome_timeout_ms, ring)) {
        // Silent but connected (a stopped viewer): the hello stays queued there.
        const bool silent = !t.has_news(connection);
        // A silent connection is passed to refuse() so that a later call can look at it through
        // refusal_now; one that answered wrongly is closed first.
        if (!silent) {
            t.close(connection, false);
        }
        refuse(address, port, DG_CLIENT_REFUSED, silent ? connection : no_connection,
               client_name);
        return DG_CLIENT_REFUSED;
    }
    // Success clears the refusal record, so the next open_link for this place is not answered from
    // it.
    forget_refusal(address, port);
    out = connection;
    return 0;
}

void start_reconnect(Engine &e, int64_t now)
{
    Connection connection = no_connection;
    bool sent = false;
    const Transport &t = transport();
    if (t.connect(e.address.c_str(), e.port, connect_timeout_ms, connection) ==
        platform::Connect::ok) {
        {
            const std::lock_guard<SpinLock> hold(e.buffer_lock);
            // This snapshot is what the hello reports; check_welcome subtracts exactly these
            // counts once the welcome arrives.
            e.reported_calls = e.lost_calls;
            e.reported_bytes = e.lost_bytes;
        }
        sent = send_hello(connection, e.client_name.c_str(), e.reported_calls, e.reported_bytes) == 0;
        if (!sent) {
            t.close(connection, false);
        }
    }
    // A failed connect or hello schedules the next attempt after backoff_ms, then widens the
    // backoff through next_backoff for the attempt after.
    if (!sent) {
        e.next_attempt_ms = now + e.backoff_ms;
        e.backoff_ms = next_backoff(e.backoff_ms);
        return;
    }
    e.socket = connection;
    start_counting(e);
    e.hello_sent_ms = now;
    // As with every other write to link here, the change is made under buffer_lock.
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    e.link = Link::welcoming;
}

bool reopen_now(Engine &e)
{
    const Transport &t = transport();
    Connection connection = no_connection;
    if (t.connect(e.address.c_str(), e.port, connect_timeout_ms, connection) !=
        platform::Connect::ok) {
        return false;
    }
    uint64_t calls = 0;
    uint64_t bytes = 0;
    {
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        calls = e.lost_calls;
        bytes = e.lost_bytes;
    }
    if (send_hello(connection, e.client_name.c_str(), calls, bytes) != 0 ||
        !read_welcome(connection, welcome_timeout_ms, e.ring)) {
        t.close(connection, true);
        return false;
    }
    e.socket = connection;
    start_counting(e);
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    // Only the reported snapshot is subtracted, so losses counted after the snapshot was read
    // remain for a later hello.
    e.lost_calls -= calls;
    e.lost_bytes -= bytes;
    e.link = Link::up;
    return true;
}

void check_welcome(Engine &e, int64_t now)
{
    const Transport &t = transport();
    // has_news keeps this check from blocking the background round when no welcome has arrived
    // yet.
    if (!t.has_news(e.socket)) { // nothing to read yet: still waiting
        return;
    }
    // On a bad welcome, the reported counts stay in lost_calls and lost_bytes, so the next hello
    // reports them again.
    if (!read_welcome(e.socket, welcome_timeout_ms, e.ring)) {
        t.close(e.socket, false);
        e.socket = no_connection;
        e.next_attempt_ms = now + e.backoff_ms;
        e.backoff_ms = next_backoff(e.backoff_ms);
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        e.link = Link::down;
        return;
    }
    // A welcomed link resets the backoff, so the next failure starts again from first_backoff_ms.
    e.backoff_ms = first_backoff_ms;
    const std::lock_guard<SpinLock> hold(e.buffer_lock);
    // Losses while the hello waited go to the next hello.
    e.lost_calls -= e.reported_calls;
    e.lost_bytes -= e.reported_bytes;
    e.link = Link::up;
}

} // namespace client
