#pragma once

#include <cstddef>
#include <string>

#include "core/TextEncoding.h"

// Texts longer than this are cut in the log lists (the message itself is
// handled and journaled whole): a line of several megabytes tells the operator
// nothing, and a list keeps hundreds of lines, so a peer sending large
// messages would otherwise fill the window's memory.
inline constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;

// `text` cut at kMaxLoggedTextBytes (never inside a UTF-8 sequence), followed
// by the size of the message it shows: "<first 64 KiB> ... (<size> bytes)".
inline std::string CutLoggedText(const std::string& text, std::size_t messageSize)
{
    return text.substr(0, Utf8CutLength(text, kMaxLoggedTextBytes)) + " ... (" + std::to_string(messageSize) +
           " bytes)";
}

// Link and general log lines are a prefix, " : " and a text; an empty prefix
// gives a line that starts with " : ".
inline std::string MakeLogLine(const std::string& prefix, const std::string& text)
{
    std::string line;
    line.reserve(prefix.size() + 3 + text.size());
    line.append(prefix).append(" : ").append(text);
    return line;
}
