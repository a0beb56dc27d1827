#include "core/LocalTime.h"

#include <cstdio>
#include <ctime>

namespace
{
constexpr std::size_t kSecondTextLength = 19; // "YYYY-MM-DD HH:MM:SS"

// Writes "YYYY-MM-DD HH:MM:SS" and its terminating NUL into `out`.
void FormatSecond(std::time_t seconds, char (&out)[64])
{
    std::tm t{};
    localtime_r(&seconds, &t);
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
}

// The last second formatted on this thread.
const char* SecondText(std::time_t seconds)
{
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedText[64] = {};
    if (seconds != cachedSecond || cachedText[0] == '\0')
    {
        FormatSecond(seconds, cachedText);
        cachedSecond = seconds;
    }
    return cachedText;
}

// "+09:00" for the local zone at `seconds` (worked out once per second and thread).
const char* ZoneOffsetText(std::time_t seconds)
{
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedText[16] = {};
    if (seconds != cachedSecond || cachedText[0] == '\0')
    {
        std::tm t{};
        localtime_r(&seconds, &t);
        const long offsetMin = t.tm_gmtoff / 60;
        // Real offsets stay within ±26 hours; the bound only keeps the text short.
        const int magnitude = static_cast<int>((offsetMin < 0 ? -offsetMin : offsetMin) % (100 * 60));
        std::snprintf(cachedText, sizeof cachedText, "%c%02d:%02d", offsetMin < 0 ? '-' : '+', magnitude / 60,
                      magnitude % 60);
        cachedSecond = seconds;
    }
    return cachedText;
}

// Whole seconds rounded down and the milliseconds within them, so that a
// moment before 1970 still gets milliseconds between 0 and 999.
void SplitMs(std::chrono::system_clock::time_point moment, long long& seconds, long long& ms)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(moment.time_since_epoch()).count();
    seconds = sinceEpoch / 1000;
    ms = sinceEpoch % 1000;
    if (ms < 0)
    {
        ms += 1000;
        seconds -= 1;
    }
}

void AppendFraction(std::string& out, long long ms)
{
    const char fraction[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
    out.append(fraction, sizeof fraction);
}
}

std::string LocalTimestampText()
{
    return SecondText(std::time(nullptr));
}

std::string LocalTimestampMsText()
{
    return LocalTimestampMsText(std::chrono::system_clock::now());
}

std::string LocalTimestampMsText(std::chrono::system_clock::time_point moment)
{
    std::string text;
    text.reserve(kSecondTextLength + 4);
    AppendLocalTimestampMs(text, moment);
    return text;
}

void AppendLocalTimestampMs(std::string& out, std::chrono::system_clock::time_point moment)
{
    long long seconds = 0;
    long long ms = 0;
    SplitMs(moment, seconds, ms);
    out.append(SecondText(static_cast<std::time_t>(seconds)));
    AppendFraction(out, ms);
}

void AppendLocalIsoTimestampMs(std::string& out, std::chrono::system_clock::time_point moment)
{
    long long seconds = 0;
    long long ms = 0;
    SplitMs(moment, seconds, ms);
    const std::size_t start = out.size();
    out.append(SecondText(static_cast<std::time_t>(seconds)));
    out[start + 10] = 'T'; // "YYYY-MM-DD HH:MM:SS": the blank between date and time
    AppendFraction(out, ms);
    out.append(ZoneOffsetText(static_cast<std::time_t>(seconds)));
}
