// What the socket layer builds from its platform's calls, the same everywhere.
#include <algorithm>
#include <chrono>

#include "socket.h"

namespace wire::net {

// Reads exactly size bytes within timeout_ms overall, not per read: each receive_some gets only
// what is left of the deadline, rounded up, and 0 once it has passed. It returns false on any
// result of 0 or less, possibly after some bytes were already stored.
bool receive_all(Socket socket, void *data, size_t size, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // Each read is capped at 1 GiB.
        const long got = receive_some(socket, at, std::min(size, size_t{1} << 30),
                                      static_cast<int>(std::max<long long>(left.count(), 0)));
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace wire::net
