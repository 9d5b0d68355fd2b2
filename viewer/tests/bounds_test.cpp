// The small rules every route and wait leans on: which query numbers a page
// may send, and what is left of a deadline for a platform wait.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "platform/deadline.h"
#include "server/http/query_number.h"

namespace {

TEST(QueryNumber, TakesPlainDecimalsOnlyAndNeverOverflows)
{
    struct Case {
        const char *text;
        size_t most_digits;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {"", 9, std::nullopt},
        {"0", 9, 0},
        {"007", 9, 7},
        {"123456789", 9, 123456789},
        {"1234567890", 9, std::nullopt}, // one digit too many
        {"-1", 9, std::nullopt},
        {"+1", 9, std::nullopt},
        {" 1", 9, std::nullopt},
        {"1 ", 9, std::nullopt},
        {"1e3", 9, std::nullopt},
        {"0x10", 9, std::nullopt},
        {"9999999999999999999", 19, 9999999999999999999ull},
        {"18446744073709551616", 19, std::nullopt}, // past 64 bits
        {"18446744073709551616", 20, std::nullopt}, // 20 digits are never taken
    };
    for (const Case &c : cases) {
        EXPECT_EQ(server::query_number(c.text, c.most_digits), c.expected)
            << '"' << c.text << "\" with at most " << c.most_digits << " digits";
    }
}

TEST(Deadline, WaitsAreWhatIsLeftBoundedAndNeverNegativeButForNoLimit)
{
    using namespace std::chrono_literals;
    using platform::Clock;
    EXPECT_EQ(platform::deadline_after(-1), Clock::time_point::max());
    EXPECT_EQ(platform::wait_ms(platform::deadline_after(-1)), -1);
    EXPECT_EQ(platform::wait_ms(Clock::now() - 1s), 0);
    // Rounded up, so a wait never ends just short of its deadline.
    const int left = platform::wait_ms(Clock::now() + 10500us);
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 11);
    EXPECT_EQ(platform::wait_ms(Clock::now() + 1h, 60000), 60000);
    EXPECT_EQ(platform::wait_ms(Clock::now() + std::chrono::hours(24 * 365)), INT_MAX);
    EXPECT_EQ(platform::left_until<std::chrono::microseconds>(Clock::now() - 1ms, 60000000), 0);
    EXPECT_EQ(platform::left_until<std::chrono::microseconds>(Clock::time_point::max(), 60000000),
              60000000);
}

} // namespace
