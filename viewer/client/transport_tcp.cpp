// TCP to the viewer, through the one socket layer (viewer/net).
#include "client/transport.h"

namespace client {
namespace net = wire::net;

const Transport tcp_transport = {
    net::open,
    [](Connection c, const net::Chunk *chunks, size_t count, int timeout_ms,
       net::Progress *progress) { return net::send_all(c, chunks, count, timeout_ms, progress); },
    net::receive_all,
    net::receive_some,
    net::peer_closed,
    net::close,
};

const Transport *g_transport = &tcp_transport;

} // namespace client
