#pragma once

#include <cstdint>
#include <functional>

// Milliseconds of a 64-bit monotonic clock. Deadlines and retry intervals are
// kept in these units, so they stay correct however long the machine runs.
// 0 is reserved for "no deadline"; the steady clock never returns it in practice.
using MonotonicClock = std::function<std::int64_t()>;

std::int64_t SteadyClockNowMs();

// Seconds of the wall clock since the Unix epoch: for dates people read (a
// certificate's expiry), never for deadlines.
std::int64_t UnixNowSeconds();
