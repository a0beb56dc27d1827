#pragma once

#include <string>

// Link and general log lines are a prefix, " : " and a text; an empty prefix
// gives a line that starts with " : ".
inline std::string MakeLogLine(const std::string& prefix, const std::string& text)
{
    std::string line;
    line.reserve(prefix.size() + 3 + text.size());
    line.append(prefix).append(" : ").append(text);
    return line;
}
