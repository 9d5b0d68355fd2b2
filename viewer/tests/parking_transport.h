// A transport in front of TCP that stops the client's background writer
// inside a batch, for the tests of the exit: it sends the first half of the
// batch (ending inside a frame), then never returns, as a thread that an
// ending process stopped between two send calls of the batch, or inside one
// (its progress then says a call is under way).
#pragma once

#include <cstddef>

#include "client/transport.h"

namespace parking {

enum class Park { none, between_sends, inside_send };

// The next batch's send (one that reports progress) parks so.
void arm(Park how);
// What PB_PARK_WRITER says ("between" or "inside"), for a test build of the
// library under Wine.
void arm_from_environment();
// Whether a send has parked, and the bytes of its batch that went.
bool parked();
size_t cut();

extern const client::Transport transport;

} // namespace parking
