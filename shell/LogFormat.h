#pragma once

#include <chrono>
#include <string>
#include <string_view>

// How the headless host writes its log records to standard output.
enum class LogFormat
{
    // "<local time> [<list>] <text>" and a line feed; a text with line breaks
    // spans several output lines.
    Text,
    // One JSON object per record and line: {"time":…,"list":…,"text":…},
    // the text whole (line breaks escaped), so a log shipper or journald keeps
    // a multi-line message as one record.
    Json,
};

// Reads "text" or "json"; false for anything else.
bool ParseLogFormat(std::string_view name, LogFormat& format);

// Appends one record for `text` in `list`, logged at `moment`, with its final
// line feed.
void AppendLogRecord(std::string& out, LogFormat format, std::chrono::system_clock::time_point moment,
                     std::string_view list, std::string_view text);

// Appends `text` as a JSON string with its quotation marks. Control characters,
// the quotation mark and the backslash are escaped; other characters pass as
// UTF-8, and a byte that is not part of valid UTF-8 becomes U+FFFD, so the
// record is always valid JSON in UTF-8.
void AppendJsonString(std::string& out, std::string_view text);
