#pragma once

#include <string>

// Local calendar time to the second, "YYYY-MM-DD HH:MM:SS" (no fraction, no zone).
std::string LocalTimestampText();

// Local time with milliseconds, "YYYY-MM-DD HH:MM:SS.mmm", for host log lines.
std::string LocalTimestampMsText();
