// Sending: an engine's buffered calls go to its connection as one batch, in
// one send with what must follow them (a raster's message and pixels): into
// the socket, or into the connection's ring when it has one (ring_link.h). The
// batch being written is kept in the engine (out, progress), so that an exit
// that finds its writer stopped can finish it. A write that fails ends the
// connection; what it held and what waits in the buffer is counted as
// dropped, and the background thread reconnects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/engine.h"

namespace client {

// Under send_lock: closes the connection and unmaps its ring.
void close_connection(Engine &e, bool unloading);

// Under send_lock: a new connection, nothing handed to it yet.
void start_counting(Engine &e);

// Under send_lock: reads what the viewer said since (its acknowledgements),
// waiting up to wait_ms for the first of it; false once it closed the
// connection or said what it must not.
bool hear_viewer(Engine &e, int wait_ms = 0);

// Under send_lock, before a connection that is up is closed (DestroyEngine,
// the exit): waits while the viewer acknowledges, until it has every call
// handed to it or took none for timeout_ms; those it did not are then
// counted as dropped. So nothing is left unread at the close, which would
// reset the connection and lose what the system still held for the viewer.
void settle(Engine &e, int timeout_ms);

// Under send_lock: ends the connection, which failed or was found closed.
// The calls it was handed that the viewer did not acknowledge, and those
// waiting in the buffer, are counted as dropped; the background thread
// reconnects.
void mark_dead(Engine &e);

// Under send_lock: writes the buffered calls, then extra (a raster's message and
// pixels) in one send. False when the engine is not connected; extra is then
// counted as dropped, as everything is when the send fails.
bool flush(Engine &e, const platform::Chunk *extra = nullptr, size_t extra_count = 0);

// Under send_lock (or at process end, in place of a holder that is gone):
// writes what is left of the batch in out, after the bytes progress counts.
bool write_out(Engine &e);

// At process end, for a batch whose writer was stopped inside a send call:
// its calls whose messages the system had not all taken before that call (what
// that call took is unknown), and their bytes.
uint64_t calls_not_taken(const Engine &e, uint64_t &bytes);

} // namespace client
