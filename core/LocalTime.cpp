#include "core/LocalTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace
{
std::tm LocalCalendar(std::time_t seconds)
{
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
}

std::string LocalTimestampText()
{
    const std::tm t = LocalCalendar(std::time(nullptr));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::string LocalTimestampMsText()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm t = LocalCalendar(system_clock::to_time_t(now));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
    return buffer;
}
