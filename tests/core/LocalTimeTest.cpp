#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/LocalTime.h"

namespace
{
using namespace std::chrono;

// The text worked out from scratch: local calendar of the whole second
// (rounded down) and the milliseconds.
std::string Expected(long long epochMs)
{
    long long seconds = epochMs / 1000;
    long long ms = epochMs % 1000;
    if (ms < 0)
    {
        ms += 1000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm t{};
    localtime_r(&whole, &t);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    char withMs[80];
    std::snprintf(withMs, sizeof withMs, "%s.%03lld", text, ms);
    return withMs;
}
}

// The calendar part is kept per second: moments in the same second, the next
// one, going back, and before 1970 must each read as if formatted afresh.
TEST(LocalTime, MillisecondTimestampsFollowEveryMoment)
{
    const long long base = 1797093055630LL; // a Saturday afternoon in December 2026
    const long long moments[] = {
        base,        base + 369,  base + 370,  base + 1370, base,         base - 631,
        base - 632,  base + 86400000LL, 0,     -1,          -1000,        -1001,
    };
    for (const long long ms : moments)
    {
        SCOPED_TRACE(ms);
        EXPECT_EQ(LocalTimestampMsText(system_clock::time_point(milliseconds(ms))), Expected(ms));
    }
    EXPECT_EQ(LocalTimestampMsText().size(), 23u);
    EXPECT_EQ(LocalTimestampText().size(), 19u);
}
