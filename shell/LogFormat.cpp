/*
 * Writes log records either as text lines or as JSON lines, with its own escaping for JSON
 * strings. AppendLogRecord picks the format. The JSON branch runs both list and text through
 * AppendJsonString, while the text branch passes the list unchanged and hands the text to
 * AppendForTerminal.
 */
#include "shell/LogFormat.h"

#include "core/LocalTime.h"
#include "core/TextEncoding.h"

namespace
{
const char kHexDigits[] = "0123456789abcdef";
const char kReplacement[] = "\\ufffd";
}

bool ParseLogFormat(std::string_view name, LogFormat& format)
{
    if (name == "text")
        format = LogFormat::Text;
    else if (name == "json")
        format = LogFormat::Json;
    else
        return false;
    return true;
}

void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t plainFrom = 0;
    // plainFrom marks the start of the current run of bytes that need no escape, and flushPlain
    // copies that run in one append when an escape is needed or the text ends.
    const auto flushPlain = [&](std::size_t upTo) {
        out.append(text.data() + plainFrom, upTo - plainFrom);
    };
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\')
        {
            ++i;
            continue;
        }
        if (c >= 0x80)
        {
            // A valid multi-byte sequence passes as plain text. A length of 0 means this byte
            // starts no valid sequence, so only that one byte is replaced and the scan goes on
            // with the next.
            const std::size_t length = Utf8SequenceLength(text, i);
            if (length > 0)
            {
                i += length;
                continue;
            }
            flushPlain(i);
            out += kReplacement;
            plainFrom = ++i;
            continue;
        }
        flushPlain(i);
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
            break;
        }
        plainFrom = ++i;
    }
    flushPlain(text.size());
    out += '"';
}

void AppendLogRecord(std::string& out, LogFormat format, std::chrono::system_clock::time_point moment,
                     std::string_view list, std::string_view text)
{
    if (format == LogFormat::Json)
    {
        out += "{\"time\":\"";
        AppendLocalIsoTimestampMs(out, moment);
        out += "\",\"list\":";
        AppendJsonString(out, list);
        out += ",\"text\":";
        AppendJsonString(out, text);
        out += "}\n";
        return;
    }
    AppendLocalTimestampMs(out, moment);
    out += " [";
    out += list;
    out += "] ";
    AppendForTerminal(out, text);
    out += '\n';
}
