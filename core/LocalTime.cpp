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
    using namespace std::chrono;
    // Whole seconds rounded down, so that a moment before 1970 still gets
    // milliseconds between 0 and 999.
    const auto sinceEpoch = duration_cast<milliseconds>(moment.time_since_epoch()).count();
    long long seconds = sinceEpoch / 1000;
    long long ms = sinceEpoch % 1000;
    if (ms < 0)
    {
        ms += 1000;
        seconds -= 1;
    }
    const char fraction[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
    out.append(SecondText(static_cast<std::time_t>(seconds)));
    out.append(fraction, sizeof fraction);
}
