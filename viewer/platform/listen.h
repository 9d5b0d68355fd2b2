// The listening side of the socket layer, for pbview and the tests: a
// loopback listener and the connections it accepts. One file per platform,
// chosen by the build (listen_posix.cpp, listen_windows.cpp).
//
// The port is the listener's alone: no other socket, of this process or
// another, can bind it while it listens. A restarted viewer takes its port
// back at once, even while the old run's connections sit in TIME_WAIT.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace platform {

// Binds 127.0.0.1:port (0 picks a free one) and listens; false on failure,
// last_error_text() then saying why.
bool listen_loopback(uint16_t port, int backlog, Socket &out, uint16_t &bound);

// Waits for the next connection: no_socket when the listener was shut down
// (or failed), with gone set; no_socket with gone clear for a connection that
// failed before it was taken. peer is "address:port". The connection's calls
// keep to their timeouts, as the rest of the socket layer's do.
Socket accept(Socket listener, std::string &peer, bool &gone);

// Wakes the thread waiting in accept on listener, which then answers gone;
// the listener stays bound until it is closed.
void stop_accepting(Socket listener);

// Closes an accepted connection. Where a connection in TIME_WAIT on the
// accepting side would keep the port from a restarted listener (Windows), it
// leaves none: the peer is given a moment (at most 250 ms) to close first,
// and is reset if it does not.
void close_accepted(Socket socket);

// The address and port of either end of a connection; "" and 0 when unknown.
void address_of(Socket socket, bool peer, std::string &ip, int &port);

// The system's words for why this thread's last call of this layer failed.
std::string last_error_text();

} // namespace platform
