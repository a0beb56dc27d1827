#pragma once

#include <chrono>
#include <string>

// Local calendar time to the second, "YYYY-MM-DD HH:MM:SS" (no fraction, no zone).
std::string LocalTimestampText();

// Local time with milliseconds, "YYYY-MM-DD HH:MM:SS.mmm", for host log lines.
std::string LocalTimestampMsText();

// The same for a given moment. The calendar part is worked out once per
// second and thread (log lines come in bursts); only the milliseconds change
// within it.
std::string LocalTimestampMsText(std::chrono::system_clock::time_point moment);
// Appends that text to `out` (no string of its own: log lines are built in place).
void AppendLocalTimestampMs(std::string& out, std::chrono::system_clock::time_point moment);

// The same moment for machines: ISO 8601 local time with milliseconds and the
// zone's offset, "YYYY-MM-DDTHH:MM:SS.mmm+09:00" (for JSON log records).
void AppendLocalIsoTimestampMs(std::string& out, std::chrono::system_clock::time_point moment);
