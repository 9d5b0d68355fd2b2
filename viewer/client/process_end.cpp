// The flag and the background thread's round of work are a pair of
// sequentially consistent flags: either the thread sees the flag and touches
// nothing more, or process_is_ending() sees the round and waits for it to end.
// Windows has stopped the other threads before it tells the library; Wine only
// marks them ended and stops each a moment later, so the background thread
// may still be in the middle of its work.
#include "client/process_end.h"

#include <atomic>

#include "platform/thread.h"

namespace client {
namespace {

std::atomic<bool> ending{false};
std::atomic<bool> working{false};
constexpr int round_wait_ms = 100;

} // namespace

bool process_ending()
{
    return ending.load();
}

bool begin_background_work()
{
    working.store(true);
    if (ending.load()) {
        working.store(false);
        return false;
    }
    return true;
}

void end_background_work()
{
    working.store(false);
}

void process_is_ending()
{
    ending.store(true);
    for (int waited = 0; working.load() && waited < round_wait_ms; ++waited) {
        platform::pause_ms(1);
    }
}

} // namespace client
