#include "server/history/counters.h"

namespace server {

const char *counter_name(Counter counter)
{
    static const char *const names[] = {
#define PBVIEW_COUNTER_NAME(name) #name,
        PBVIEW_COUNTERS(PBVIEW_COUNTER_NAME)
#undef PBVIEW_COUNTER_NAME
    };
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Counter::count));
    return names[static_cast<size_t>(counter)];
}

} // namespace server
