// exit() runs the handlers while the other threads still run: their locks are
// released as usual.
#include "process_end.h"

namespace client {

bool process_ending()
{
    return false;
}

bool begin_background_work()
{
    return true;
}

void end_background_work() {}

} // namespace client
