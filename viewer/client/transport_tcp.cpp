// TCP to the viewer, through the one socket layer (viewer/platform).
#include "client/transport.h"

namespace client {

const Transport tcp_transport = {
    platform::open,
    [](Connection c, const platform::Chunk *chunks, size_t count, int timeout_ms,
       platform::Progress *progress) {
        return platform::send_all(c, chunks, count, timeout_ms, progress);
    },
    platform::receive_all,
    platform::receive_some,
    platform::peer_closed,
    platform::close,
    true, // a viewer on this machine may offer a ring
};

const Transport *g_transport = &tcp_transport;

} // namespace client
