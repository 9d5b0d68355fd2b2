// The handshake: a connection opens with a hello (the client name and what
// was dropped since the previous connection) and is taken once the viewer's
// welcome arrives. CreateDotGazerEngine waits for it (1 s at most); the
// background thread's reconnection does not wait but looks now and then.
#pragma once

#include <cstdint>

#include "client/engine.h"

namespace client {

// Connects to address:port and is welcomed: 0 and the connection in out (and
// in ring the ring its bytes go through, when the viewer offered one and it
// could be mapped), or a DG_CLIENT_ code. A hello already waiting for this place is looked at
// first, without waiting; a place refused lately is answered at once (the
// caller looks at newest_refusal() first, without a lock).
int32_t open_link(const char *address, uint16_t port, const char *client_name, Connection &out,
                  RingLink &ring);

// Under e's send lock, for the background thread: connects and says hello
// without waiting for the welcome (the link is then welcoming), or sets when
// to try again.
void start_reconnect(Engine &e, int64_t now);
// Under e's send lock: takes the welcome if it came (the link is then up). A
// viewer that closed, or answered wrongly, is tried again later.
void check_welcome(Engine &e, int64_t now);

// Under e's send lock, at process end, for an engine whose connection cannot
// be continued: opens another, whose hello reports what was lost, and waits
// for its welcome (1 s at most). True when the link is up on it.
bool reopen_now(Engine &e);

} // namespace client
