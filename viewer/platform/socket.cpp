// What the socket layer builds from its platform's calls, the same everywhere.
#include <algorithm>
#include <chrono>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace platform {

bool receive_all(Socket socket, void *data, size_t size, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const long got =
            receive_some(socket, at, std::min(size, size_t{1} << 30), wait_ms(deadline));
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace platform
