// exit() runs the handlers while the other threads still run: their locks are
// released as usual.
#include "process_end.h"

namespace client {

bool process_ending()
{
    return false;
}

void note_background_thread() {}

} // namespace client
