#include "shell/LogFormat.h"

#include "core/LocalTime.h"

namespace
{
const char kHexDigits[] = "0123456789abcdef";
const char kReplacement[] = "\\ufffd";

// The length of the valid UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}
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
    out += text;
    out += '\n';
}
