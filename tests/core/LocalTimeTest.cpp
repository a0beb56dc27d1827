#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The machine-readable variant: the same calendar with a "T", and the zone's
// offset at that moment; checked in a zone with a half-hour offset and one
// west of Greenwich. (The calendar is kept per second, so each zone gets a
// second of its own: an agent's zone does not change while it runs.)
TEST(LocalTime, IsoTimestampsCarryTheZoneOffset)
{
    struct Case
    {
        const char* zone;
        long long epochMs;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", 1797093055630LL, "2026-12-12T16:30:55.630+00:00"},
        {"KST-9", 1797093065630LL, "2026-12-13T01:31:05.630+09:00"},
        {"IST-5:30", 1797093075005LL, "2026-12-12T22:01:15.005+05:30"},
        {"EST5", 1797093085999LL, "2026-12-12T11:31:25.999-05:00"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
    };
    const char* saved = std::getenv("TZ");
    const std::string savedZone = saved ? saved : "";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        std::string text = "x";
        // Twice: the second read comes from the per-second cache of the first.
        for (int i = 0; i < 2; ++i)
        {
            text = "x";
            AppendLocalIsoTimestampMs(text, system_clock::time_point(milliseconds(c.epochMs)));
            EXPECT_EQ(text, std::string("x") + c.expected);
        }
        // A moment of another second afterwards is worked out afresh.
        std::string other;
        AppendLocalIsoTimestampMs(other, system_clock::time_point(milliseconds(c.epochMs + 1000)));
        EXPECT_NE(other, c.expected);
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
