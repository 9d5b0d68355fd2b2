// The flag and the background thread's round of work are a pair of
// sequentially consistent flags: either the thread sees the flag and touches
// nothing more, or process_is_ending() sees the round and waits for it to end.
// Windows has stopped the other threads before it tells the library; Wine only
// marks them ended and stops each a moment later, so the background thread
// may still be in the middle of its work: once taken over in the middle of
// changing the batches, it was seen going on beside the exit.
#include "client/process_end.h"

#include <atomic>

#include "platform/thread.h"

namespace client {
namespace {

std::atomic<bool> ending{false};
std::atomic<bool> working{false};
constexpr int round_wait_ms = 100;
// A thread seen still running (Wine stops it a moment after the ending
// begins, later on a loaded machine) is given up to a send deadline to end its
// round: taken over in the middle, it would be writing beside the exit.
constexpr int running_wait_ms = 2000;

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
    const int64_t began = platform::now_ms();
    for (;;) {
        const platform::ThreadSeen seen = platform::started_thread();
        const int64_t waited = platform::now_ms() - began;
        if (!working.load() || seen == platform::ThreadSeen::stopped ||
            waited >= (seen == platform::ThreadSeen::running ? running_wait_ms : round_wait_ms)) {
            return;
        }
        platform::pause_ms(1);
    }
}

} // namespace client
