/*
 * Wraps the TCP transport so that one send reporting progress, after arm() or
 * arm_from_environment(), sends only part of its first chunk and then never returns. Every other
 * call, and every send once that one is taken, goes straight to TCP. parked() and cut() let a test
 * see that the writer stopped and how many bytes went.
 */
#include "tests/parking_transport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/thread.h"

namespace parking {
namespace {

std::atomic<Park> armed{Park::none};
std::atomic<bool> has_parked{false};
std::atomic<size_t> sent_part{0};

bool send(client::Connection c, const platform::Chunk *chunks, size_t count, int timeout_ms,
          platform::Progress *progress)
{
    // The exchange clears the mode, so at most one send parks per arm(). Sends made without
    // progress never park.
    const Park park = progress != nullptr ? armed.exchange(Park::none) : Park::none;
    if (park == Park::none) {
        return client::tcp_transport.send(c, chunks, count, timeout_ms, progress);
    }
    // About half of the first chunk: one of 100 bytes sends 53.
    const platform::Chunk part{chunks[0].data, chunks[0].size / 2 + 3};
    (void)client::tcp_transport.send(c, &part, 1, timeout_ms, progress);
    sent_part.store(part.size);
    // The progress says a call is under way only when parked as inside_send.
    progress->in_call.store(park == Park::inside_send);
    has_parked.store(true);
    for (;;) {
        platform::pause_ms(1000); // until the ending process stops this thread
    }
}

} // namespace

void arm(Park how)
{
    armed.store(how);
}

void arm_from_environment()
{
    const char *how = std::getenv("PB_PARK_WRITER");
    if (how != nullptr && std::strcmp(how, "inside") == 0) {
        arm(Park::inside_send);
    } else if (how != nullptr && std::strcmp(how, "between") == 0) {
        arm(Park::between_sends);
    }
}

bool parked()
{
    return has_parked.load();
}

size_t cut()
{
    return sent_part.load();
}

const client::Transport transport = {
    client::tcp_transport.connect,      send,
    client::tcp_transport.receive,      client::tcp_transport.receive_some,
    client::tcp_transport.has_news,     client::tcp_transport.close,
    false, // every byte through send(), where the writer parks
};

} // namespace parking
