// The client's sockets, behind one small interface with a file per platform.
// (and its mutex). Every call returns promptly: connecting and reading have timeouts, sending
// has a deadline, and a peer that is gone never raises a signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dgc::net {

using Socket = intptr_t;
constexpr Socket no_socket = -1;

enum class Connect { ok, unresolved, failed };

struct Chunk {
    const void *data;
    size_t size;
};

// Opens a TCP connection to address:port within timeout_ms. Starts the
// platform's socket layer for the socket's lifetime.
Connect open(const char *address, uint16_t port, int timeout_ms, Socket &out);

// Sends every chunk in order; false when the peer is gone or takes no bytes
// for timeout_ms. After a false the stream is broken and must be closed.
bool send_all(Socket socket, const Chunk *chunks, size_t count, int timeout_ms);

// Reads exactly size bytes within timeout_ms.
bool receive_all(Socket socket, void *data, size_t size, int timeout_ms);

// True when the peer has closed or reset the connection, or sent anything:
// the viewer sends nothing after its welcome, so both mean the link is over.
bool peer_closed(Socket socket);

// Closes the socket. A socket closed from an unload notification (PlotBridge
// ends its engine from its own) keeps its share of the platform's socket
// layer: ending that layer under the loader's lock can deadlock.
void close(Socket socket, bool unloading = false);

// The platform's mutex: MinGW's win32 thread model has no std::mutex.
class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock();
    void unlock();

  private:
    void *native_;
};

} // namespace dgc::net
