// A network namespace of the benchmark's own, so that a viewer already running
// on the machine's port 8000 is neither disturbed nor measured.
#pragma once

namespace bench {

// Enters a new network namespace with its loopback up, when we may (root):
// true then; false, and nothing changed, otherwise.
bool enter_private_loopback();

} // namespace bench
