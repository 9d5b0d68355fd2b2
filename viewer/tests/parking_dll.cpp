// The test build of the client library for the exit checks under Wine: its
// background writer stops inside its first batch as PB_PARK_WRITER says
// (parking_transport.h), and the process's end finds it there.
#include "tests/parking_transport.h"

namespace {

struct Park {
    Park()
    {
        parking::arm_from_environment();
        client::g_transport = &parking::transport;
    }
} park;

} // namespace
