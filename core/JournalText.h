#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/JournalRecord.h"

// How journal records read for people and for scripts: --history prints a
// table or one JSON object per line, --trace one chain with the time each
// hop took; the history dialog shows the same texts.

// The record's local time, "YYYY-MM-DD HH:MM:SS.mmm".
std::string JournalTimeText(const JournalRecord& record);

// "topic" for the robot link, "api" for HWN's, "name" for the agent's events.
const char* JournalNameMember(const JournalRecord& record);

// One JSON object on one line, members: time, time_us, link, direction, kind,
// topic / api / name, correlation_id, trace_id, patient_id, result,
// duration_ms, peer, payload (null where the record has nothing).
std::string JournalRecordJson(const JournalRecord& record);

// A table with a heading line; payloads cut to one short line.
std::string FormatJournalTable(const std::vector<JournalRecord>& records);

// One chain: a heading with its trace id, record count and whole duration,
// then one line per record with the time since the previous one.
std::string FormatJournalTrace(const std::vector<JournalRecord>& records);

// A payload on one line: line breaks and tabs as spaces, runs of blanks as
// one, cut to `maxBytes` (on a UTF-8 boundary) with "...".
std::string OneLine(const std::string& text, std::size_t maxBytes);

// Reads a time given on the command line into microseconds since the epoch:
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with a "T"), "HH:MM[:SS]"
// (today), a span back from now ("90s", "15m", "2h", "7d"), or "now". Local
// time. `timeUs` gets the first microsecond the text names, `lastUs` the last:
// the end of the day for a date, of the minute or second for a clock time,
// and the very time for "now" or a span. --until takes the last, so that
// "--since 10:32 --until 10:32" is the whole minute and a date as --until the
// whole day. False when the text is none of these.
bool ParseJournalTimeRange(const std::string& text, std::int64_t nowUs, std::int64_t& timeUs, std::int64_t& lastUs);
