/*
 * Turns journal records into text for the command line (one JSON object per record, a fixed-width
 * table, or a chain with the time between its records) and parses a search's time argument into an
 * inclusive range of microseconds. Every shown text cell goes through OneLine, which folds white
 * space, escapes it for a terminal and cuts it at a byte bound on a UTF-8 boundary; Cell then pads
 * it by characters. The time parser's helpers share one position that each successful read moves
 * forward. Local calendar fields become microseconds through mktime, and a date that mktime had to
 * move is refused.
 */
#include "core/JournalText.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <json/value.h>
#include <json/writer.h>

#include "core/LocalTime.h"
#include "core/TextEncoding.h"

namespace
{
constexpr std::size_t kTablePayloadBytes = 70;
// Wide enough for every kind the agent records ("registration-failed") and
// for an HTTP status ("HTTP 503").
constexpr std::size_t kKindWidth = 19;
constexpr std::size_t kResultWidth = 8;
constexpr std::size_t kTracePayloadBytes = 90;
// Ids are shown whole, so that one can be copied into --correlation-id.
constexpr std::size_t kWholeIdBytes = 4096;

// Absent fields come out as JSON null rather than as an empty string.
Json::Value TextOrNull(const std::string& text)
{
    return text.empty() ? Json::Value() : Json::Value(text);
}

// OneLine bounds the cell to `width` bytes, so it never holds more than `width` characters and
// padding never goes negative. Characters are counted by skipping UTF-8 continuation bytes
// (10xxxxxx): a three-byte Korean character counts once, and with width 8 it gets 7 blanks.
std::string Cell(const std::string& text, std::size_t width)
{
    std::string cell = OneLine(text, width);
    // Pad by characters, not bytes: Korean names are three bytes a character.
    std::size_t characters = 0;
    for (unsigned char c : cell)
        characters += (c & 0xC0) != 0x80;
    if (characters < width)
        cell.append(width - characters, ' ');
    return cell;
}

// Below 10 ms three decimals are kept, so 2.5 gives "2.500 ms" and 12.34 gives "12.3 ms".
std::string DurationText(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.3f ms" : "%.1f ms", ms);
    return text;
}

// Takes exactly `digits` decimal digits and moves `at` only on success; after a failure `value`
// may hold a partial number.
bool ReadNumber(const std::string& text, std::size_t& at, std::size_t digits, int& value)
{
    if (at + digits > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i)
    {
        const char c = text[at + i];
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    at += digits;
    return true;
}

bool Expect(const std::string& text, std::size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

// tm_isdst of -1 lets mktime decide whether daylight saving applies on that date. The asked fields
// are copied first because mktime normalises `t` in place.
bool LocalToUs(std::tm t, std::int64_t& timeUs)
{
    const std::tm asked = t;
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    // mktime moves a day the month does not have (February 31st) on into the
    // next month; such a date is a mistake, not a time.
    if (t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon || t.tm_year != asked.tm_year)
        return false;
    timeUs = static_cast<std::int64_t>(seconds) * 1000000;
    return true;
}

// "HH:MM" or "HH:MM:SS" from `at` to the end.
bool ReadClock(const std::string& text, std::size_t at, std::tm& t)
{
    // Seconds are optional; 60 is allowed for a leap second, and anything after the clock is
    // refused.
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!ReadNumber(text, at, 2, hour) || !Expect(text, at, ':') || !ReadNumber(text, at, 2, minute))
        return false;
    if (at < text.size() && (!Expect(text, at, ':') || !ReadNumber(text, at, 2, second)))
        return false;
    if (at != text.size() || hour > 23 || minute > 59 || second > 60)
        return false;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return true;
}
}

std::string JournalTimeText(const JournalRecord& record)
{
    return LocalTimestampMsText(std::chrono::system_clock::time_point(std::chrono::microseconds(record.timeUs)));
}

// The JSON member that carries the record's name depends on the link: a topic for the robot, an
// API for HTTP and TCP.
const char* JournalNameMember(const JournalRecord& record)
{
    if (record.link == kJournalLinkRobot)
        return "topic";
    if (record.link == kJournalLinkHttp || record.link == kJournalLinkTcp)
        return "api";
    return "name";
}

std::string JournalRecordJson(const JournalRecord& record)
{
    Json::Value object(Json::objectValue);
    object["time"] = JournalTimeText(record);
    object["time_us"] = Json::Int64(record.timeUs);
    object["link"] = record.link;
    object["direction"] = record.direction;
    object["kind"] = record.kind;
    object[JournalNameMember(record)] = TextOrNull(record.name);
    object["correlation_id"] = TextOrNull(record.correlationId);
    object["trace_id"] = TextOrNull(record.traceId);
    object["patient_id"] = TextOrNull(record.patientId);
    object["result"] = TextOrNull(record.result);
    // A negative duration means none was measured.
    object["duration_ms"] = record.durationMs < 0 ? Json::Value() : Json::Value(record.durationMs);
    object["peer"] = TextOrNull(record.peer);
    object["payload"] = TextOrNull(record.payload);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, object);
}

// Leading white space is dropped, and a run of white space becomes one blank. Folding stops at
// maxBytes + 1 bytes, which is enough to know the text is too long.
std::string OneLine(const std::string& text, std::size_t maxBytes)
{
    // White space folded into single blanks, as far as the cell reaches ...
    std::string folded;
    folded.reserve(std::min(text.size(), maxBytes + 1));
    bool blank = false;
    for (char c : text)
    {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space && (blank || folded.empty()))
            continue;
        blank = space;
        folded += space ? ' ' : c;
        if (folded.size() > maxBytes)
            break;
    }
    // ... then written as for the log on a terminal: a text a peer sent
    // cannot steer the operator's terminal.
    std::string line;
    AppendForTerminal(line, folded);
    // Escaping can lengthen the text, so the bound is checked after it. With maxBytes 70, a longer
    // line keeps at most 67 bytes, cut on a character boundary, plus "...".
    if (line.size() <= maxBytes)
        return line;
    return line.substr(0, Utf8CutLength(line, maxBytes > 3 ? maxBytes - 3 : 0)) + "...";
}

std::string FormatJournalTable(const std::vector<JournalRecord>& records)
{
    // Trace ids whole (the agent's are 24 characters, told apart by their
    // end), so that one can be copied into --trace.
    constexpr std::size_t kTraceWidth = 24;
    // Rows print the time without Cell, so the header's 23 columns line up only while the time
    // text has that width.
    std::string out = Cell("time", 23) + "  " + Cell("link", 8) + " " + Cell("dir", 5) + " " +
                      Cell("kind", kKindWidth) + " " + Cell("topic / api", 30) + " " + Cell("correlation", 14) + " " +
                      Cell("trace", kTraceWidth) + " " + Cell("result", kResultWidth) + " payload\n";
    for (const JournalRecord& record : records)
    {
        out += JournalTimeText(record) + "  " + Cell(record.link, 8) + " " + Cell(record.direction, 5) + " " +
               Cell(record.kind, kKindWidth) + " " + Cell(record.name, 30) + " " + Cell(record.correlationId, 14) +
               " " + Cell(record.traceId, kTraceWidth) + " " + Cell(record.result, kResultWidth) + " " +
               OneLine(record.payload, kTablePayloadBytes) + "\n";
    }
    return out;
}

std::string FormatJournalTrace(const std::vector<JournalRecord>& records)
{
    if (records.empty())
        return {};
    // Records are expected oldest first. The header takes the trace id of the first record.
    const double totalMs = static_cast<double>(records.back().timeUs - records.front().timeUs) / 1000.0;
    std::string out = "trace " + records.front().traceId + ": " + std::to_string(records.size()) + " records, " +
                      DurationText(totalMs) + " from first to last\n";
    std::int64_t previous = records.front().timeUs;
    for (const JournalRecord& record : records)
    {
        // The first record is measured against itself, so it shows +0.000 ms.
        const double hopMs = static_cast<double>(record.timeUs - previous) / 1000.0;
        previous = record.timeUs;
        std::string line = JournalTimeText(record) + "  +" + Cell(DurationText(hopMs), 10) + " " +
                           Cell(record.link, 8) + " " + Cell(record.direction, 5) + " " +
                           Cell(record.kind, kKindWidth) + " " + Cell(record.name, 30);
        if (!record.correlationId.empty())
            line += " correlationId " + OneLine(record.correlationId, kWholeIdBytes);
        if (!record.result.empty())
            line += " result " + OneLine(record.result, kTracePayloadBytes);
        if (record.durationMs >= 0)
            line += " took " + DurationText(record.durationMs);
        if (!record.peer.empty())
            line += " peer " + record.peer;
        // The payload goes on its own line, indented by six blanks.
        out += line + "\n      " + OneLine(record.payload, kTracePayloadBytes) + "\n";
    }
    return out;
}

// Sets the inclusive range [timeUs, lastUs]. "now" and a span back such as "90m" give a single
// instant. A clock time on its own means today; a date is "YYYY-MM-DD", and it may be followed by
// a blank or 'T' and a clock time.
bool ParseJournalTimeRange(const std::string& text, std::int64_t nowUs, std::int64_t& timeUs, std::int64_t& lastUs)
{
    if (text.empty())
        return false;
    if (text == "now")
    {
        timeUs = lastUs = nowUs;
        return true;
    }
    // A span back from now: digits and one unit.
    const char unit = text.back();
    if (std::isalpha(static_cast<unsigned char>(unit)) && text.size() >= 2)
    {
        std::int64_t amount = 0;
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
        {
            // Refusing once the amount passes 100000000 keeps amount * 10 from overflowing,
            // however many digits follow.
            if (!std::isdigit(static_cast<unsigned char>(text[i])) || amount > 100000000)
                return false;
            amount = amount * 10 + (text[i] - '0');
        }
        std::int64_t unitUs = 0;
        switch (unit)
        {
        case 's':
            unitUs = 1000000;
            break;
        case 'm':
            unitUs = 60LL * 1000000;
            break;
        case 'h':
            unitUs = 3600LL * 1000000;
            break;
        case 'd':
            unitUs = 86400LL * 1000000;
            break;
        default:
            return false;
        }
        // Dividing instead of multiplying avoids overflow. For 'd' with nowUs of 1.7e15, nowUs /
        // unitUs is about 19675, so "20000d" is refused.
        if (amount > nowUs / unitUs)
            return false; // back past 1970: out of range (and no overflow)
        timeUs = lastUs = nowUs - amount * unitUs;
        return true;
    }
    const std::time_t nowSeconds = static_cast<std::time_t>(nowUs / 1000000);
    std::tm t{};
    // `t` starts as today's local date, so a clock time alone falls on today; a date overwrites
    // the year, month and day.
    localtime_r(&nowSeconds, &t);
    std::size_t at = 0;
    // A clock time covers its minute, or its second when it names one.
    const auto clockRange = [&](std::size_t clockAt)
    {
        if (!ReadClock(text, clockAt, t) || !LocalToUs(t, timeUs))
            return false;
        // Five characters are "HH:MM", so only a clock with seconds covers one second. "14:30"
        // gives 14:30:00.000000 through 14:30:59.999999.
        lastUs = timeUs + (text.size() - clockAt > 5 ? 1000000 : 60000000) - 1;
        return true;
    };
    // The length check guarantees that text[2] exists.
    if (text.size() >= 5 && text[2] == ':')
        return clockRange(0); // today
    int year = 0;
    int month = 0;
    int day = 0;
    // Day 31 passes here for any month; LocalToUs refuses a day the month does not have.
    if (!ReadNumber(text, at, 4, year) || !Expect(text, at, '-') || !ReadNumber(text, at, 2, month) ||
        !Expect(text, at, '-') || !ReadNumber(text, at, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    if (at == text.size())
    {
        // A date covers its day, up to the next midnight (a day of a clock
        // change is 23 or 25 hours long).
        std::tm next = t;
        // mktime carries day + 1 past the end of the month: 2024-01-31 becomes 1 February at
        // midnight, and one microsecond before that ends the range.
        next.tm_mday += 1;
        next.tm_isdst = -1;
        const std::time_t nextSeconds = std::mktime(&next);
        if (!LocalToUs(t, timeUs) || nextSeconds == static_cast<std::time_t>(-1))
            return false;
        lastUs = static_cast<std::int64_t>(nextSeconds) * 1000000 - 1;
        return true;
    }
    // `at` is below the text's size here, because the whole-date case has already returned.
    if (text[at] != ' ' && text[at] != 'T')
        return false;
    return clockRange(at + 1);
}
