/*
 * As root, moves the process into a new network namespace and brings its loopback up, so that
 * viewers started later bind there and not on the machine's loopback.
 */
#include "support/private_loopback.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/live_viewer.h"

namespace bench {

bool enter_private_loopback()
{
    // Either failure returns before anything changes, leaving the process in its original
    // namespace.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        die("reading the loopback's flags");
    }
    // Reading the flags first and OR-ing in IFF_UP keeps the interface's other flags.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        die("bringing the loopback up");
    }
    close(fd);
    return true;
}

} // namespace bench
