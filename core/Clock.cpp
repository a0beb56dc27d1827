#include "core/Clock.h"

#include <chrono>

std::int64_t SteadyClockNowMs()
{
    using namespace std::chrono;
    // Offset by one so the very first millisecond after boot is not mistaken for "none".
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

std::int64_t UnixNowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
