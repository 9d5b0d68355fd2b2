// The client's sockets, behind one small interface with a file per platform,
// with the few other services of the platform the client needs: a mutex, a
// wake-up signal, a background thread and a cheap clock. Every call returns promptly: connecting and reading have timeouts, sending
// has a deadline, and a peer that is gone never raises a signal.
#pragma once

#include <atomic>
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

// How far a send_all got, readable by another thread once the sender is gone
// (a process ending on Windows stops its threads anywhere): sent counts the
// bytes the system took; in_call is set around each send call, during which
// whether its bytes went is unknown.
struct Progress {
    std::atomic<size_t> sent{0};
    std::atomic<bool> in_call{false};
};

// Sends every chunk in order; false when the peer is gone or takes no bytes
// for timeout_ms. After a false the stream is broken and must be closed.
// progress, when given, is kept up to date after each send call.
bool send_all(Socket socket, const Chunk *chunks, size_t count, int timeout_ms,
              Progress *progress = nullptr);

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
    bool try_lock();
    void unlock();

  private:
    void *native_;
};

// A wake-up for one waiting thread: notify() before or during wait() ends it.
class Signal {
  public:
    Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void notify();
    // Returns after timeout_ms (a negative timeout waits for a notify) or a notify.
    void wait(int timeout_ms);

  private:
    void *native_;
};

// Starts body on a detached thread that keeps this library loaded for the rest
// of the process, so that an unload never pulls the code from under it and
// nothing ever waits for it to end. False when no thread can be started.
bool start_thread(void (*body)());

// Milliseconds of a monotonic clock, read cheaply (no system call): a few
// milliseconds coarse.
int64_t now_ms();

void pause_ms(int ms);

} // namespace dgc::net
