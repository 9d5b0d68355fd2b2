// Timeouts as points in time, and back: every wait in the viewer and its client
// is bounded by a deadline, and every platform call takes what is left of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform {

using Clock = std::chrono::steady_clock;

// A negative timeout never comes.
inline Clock::time_point deadline_after(int timeout_ms)
{
    return timeout_ms < 0 ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// What is left until deadline in whole Units, rounded up so that a wait does
// not wake just short of it: 0 once it has passed, never more than most.
template <class Unit>
long long left_until(Clock::time_point deadline, long long most)
{
    const auto left = std::chrono::ceil<Unit>(deadline - Clock::now()).count();
    return std::clamp<long long>(left, 0, most);
}

// Milliseconds for a platform wait: -1 (no limit) for a deadline that never
// comes, else what is left, at most `most` (a longer wait goes round again).
inline int wait_ms(Clock::time_point deadline, int most = INT_MAX)
{
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    return static_cast<int>(left_until<std::chrono::milliseconds>(deadline, most));
}

} // namespace platform
