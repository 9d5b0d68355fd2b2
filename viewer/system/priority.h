// Threads that write files, encode, render or serve the page run at a lower
// priority than the connections that receive: when the cores are busy, a
// host's calls go first, and the rest catches up once they pause.
#pragma once

namespace server {

// Lowers the calling thread's priority. Failing to is harmless: the thread
// then runs as before.
void yield_to_receivers();

} // namespace server
