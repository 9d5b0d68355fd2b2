// How an engine's bytes reach its viewer. Every connection the client opens,
// writes, reads or closes goes through these operations and nothing else in
// the client touches a socket, so another way to the viewer is one more table
// of them. The build's is TCP over the socket layer (transport_tcp.cpp);
// tests put their own in front of it to stop a writer where they want.
//
// Contract, as platform's (socket.h): connect() opens within timeout_ms;
// send() writes every chunk in order (at most 4) and is false once the peer is
// gone or takes nothing for timeout_ms, after which the stream is broken;
// progress, when given, says how far it got, readable by another thread;
// receive() reads exactly size bytes within timeout_ms; receive_some() what
// is there, up to size bytes, waiting timeout_ms for the first (the bytes
// read, 0 at the end of the stream, negative on a failure or a timeout);
// has_news() is true when the peer closed the connection or sent anything;
// close() ends it (unloading: from an unload notification). None throws.
// shares_memory says whether a connection's bytes may go through a ring the
// viewer offers (ring_link.h) instead of send(): a test's transport that
// must see every byte leaves it false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace client {

using Connection = platform::Socket;
constexpr Connection no_connection = platform::no_socket;

struct Transport {
    platform::Connect (*connect)(const char *address, uint16_t port, int timeout_ms,
                                  Connection &out);
    bool (*send)(Connection connection, const platform::Chunk *chunks, size_t count,
                 int timeout_ms, platform::Progress *progress);
    bool (*receive)(Connection connection, void *data, size_t size, int timeout_ms);
    long (*receive_some)(Connection connection, void *data, size_t size, int timeout_ms);
    bool (*has_news)(Connection connection);
    void (*close)(Connection connection, bool unloading);
    bool shares_memory;
};

// The transport every engine uses; TCP unless a test chose another.
extern const Transport *g_transport;
inline const Transport &transport()
{
    return *g_transport;
}

// The socket layer's TCP, the transport of the built library.
extern const Transport tcp_transport;

} // namespace client
