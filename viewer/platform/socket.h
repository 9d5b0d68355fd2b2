// The viewer's one socket layer: the client library's connection, pbview's
// wire and page connections, and the tests' and benchmarks' raw ones all go
// through it. One file per platform, chosen by the build.
//
// Every call returns promptly: connecting, reading and waiting take a timeout
// (a negative one waits without end), sending has a deadline that progress
// renews, and a peer that is gone never raises a signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

using Socket = intptr_t;
constexpr Socket no_socket = -1;

enum class Connect { ok, unresolved, failed, no_memory };

struct Chunk {
    const void *data;
    size_t size;
};

// Opens a TCP connection to address:port within timeout_ms (no_memory: the
// name could not be resolved for want of memory). Starts the platform's
// socket layer for the socket's lifetime.
Connect open(const char *address, uint16_t port, int timeout_ms, Socket &out);

// How far a send_all got, readable by another thread once the sender is gone
// (a process ending on Windows stops its threads anywhere): sent counts the
// bytes the system took; in_call is set around each send call, during which
// whether its bytes went is unknown.
struct Progress {
    std::atomic<size_t> sent{0};
    std::atomic<bool> in_call{false};
};

// Sends every chunk in order (at most 4); false when the peer is gone or takes
// no bytes for timeout_ms. After a false the stream is broken and must be
// closed. progress, when given, is kept up to date around each send call.
bool send_all(Socket socket, const Chunk *chunks, size_t count, int timeout_ms,
              Progress *progress = nullptr);

inline bool send_all(Socket socket, const void *data, size_t size, int timeout_ms)
{
    const Chunk chunk{data, size};
    return send_all(socket, &chunk, 1, timeout_ms);
}

// Reads exactly size bytes within timeout_ms.
bool receive_all(Socket socket, void *data, size_t size, int timeout_ms);

// What receive_some answers besides a count of bytes (> 0) or 0, the end of
// the stream.
constexpr long receive_failed = -1;    // reset, or any other error
constexpr long receive_timed_out = -2; // nothing came within the timeout

// Receives what is there, up to size bytes, waiting timeout_ms for the first.
long receive_some(Socket socket, void *data, size_t size, int timeout_ms);

// Sends what the socket takes at once, up to size bytes, waiting timeout_ms
// for room; the bytes sent, or -1 when it is gone or full past the timeout.
long send_some(Socket socket, const void *data, size_t size, int timeout_ms);

// True when data (or the end of the stream) can be read within timeout_ms.
bool wait_readable(Socket socket, int timeout_ms);
// True when the socket takes bytes within timeout_ms.
bool wait_writable(Socket socket, int timeout_ms);

// True when the peer has closed or reset the connection, or sent anything:
// the viewer sends nothing after its welcome, so both mean the link is over.
bool peer_closed(Socket socket);

// Ends both directions; a thread blocked on the socket returns.
void shutdown(Socket socket);

// Closes the socket. A socket closed from an unload notification (PlotBridge
// ends its engine from its own) keeps its share of the platform's socket
// layer: ending that layer under the loader's lock can deadlock.
void close(Socket socket, bool unloading = false);

} // namespace platform
