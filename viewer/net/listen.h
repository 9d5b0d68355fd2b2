// The listening side of the socket layer, for pbview (which runs on POSIX
// systems only): a loopback listener and the connections it accepts.
#pragma once

#include <cstdint>
#include <string>

#include "socket.h"

namespace wire::net {

// Binds 127.0.0.1:port (0 picks a free one) and listens; false with errno set
// on failure. A restarted viewer takes its port back at once.
bool listen_loopback(uint16_t port, int backlog, Socket &out, uint16_t &bound);

// Waits for the next connection: no_socket when the listener was shut down
// (or failed), with gone set; no_socket with gone clear for a connection that
// failed before it was taken. peer is "address:port".
Socket accept(Socket listener, std::string &peer, bool &gone);

// The address and port of either end of a connection; "" and 0 when unknown.
void address_of(Socket socket, bool peer, std::string &ip, int &port);

} // namespace wire::net
