#include "core/JsonText.h"

#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "core/TextEncoding.h"

std::string WriteJson(const Json::Value& value)
{
    // One writer per thread: building a writer per message costs more than writing it.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    // The stream too: setting one up (its locale) costs about as much as a
    // small message.
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    // The writer copies a string's bytes as they are, and a string need not
    // hold UTF-8 (a value built from raw bytes): what leaves the agent is
    // always valid UTF-8.
    std::string text = out.str();
    if (!IsValidUtf8(text))
        return DecodeText(text, TextEncoding::Utf8);
    return text;
}

namespace
{
// The UTF-16 code unit of the "\uXXXX" escape at `at`, or -1 when none starts there.
long EscapedCodeUnit(const std::string& text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i)
    {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// An escaped surrogate without its other half names no character. The reader
// refuses a whole message for a lone high one and would pair one with any
// escape after it; a lone low one it reads as bytes that are not UTF-8. Each
// is written as "\ufffd" in `mended`, as the agent decodes an unpaired
// surrogate on every other way in. False when the text has none.
bool MendLoneSurrogateEscapes(const std::string& text, std::string& mended)
{
    bool changed = false;
    std::size_t copied = 0;
    std::size_t at = text.find('\\');
    while (at != std::string::npos && at + 1 < text.size())
    {
        // Any other escape, "\\" included, is two characters long.
        std::size_t end = at + 2;
        const long unit = EscapedCodeUnit(text, at);
        bool lone = IsLowSurrogate(unit);
        if (IsHighSurrogate(unit))
        {
            end = at + 6;
            if (IsLowSurrogate(EscapedCodeUnit(text, end)))
                end += 6;
            else
                lone = true;
        }
        else if (unit >= 0)
        {
            end = at + 6;
        }
        if (lone)
        {
            if (!changed)
                mended.reserve(text.size());
            changed = true;
            mended.append(text, copied, at - copied);
            mended += "\\ufffd";
            copied = end;
        }
        at = text.find('\\', end);
    }
    if (changed)
        mended.append(text, copied, std::string::npos);
    return changed;
}
} // namespace

bool ParseJson(const std::string& text, Json::Value& root)
{
    // One reader per thread, as for the writer; parsing from the text's own
    // bytes spares the copy the reader would otherwise keep of it.
    thread_local Json::Reader reader;
    std::string mended;
    const std::string& readable = MendLoneSurrogateEscapes(text, mended) ? mended : text;
    try
    {
        return reader.parse(readable.data(), readable.data() + readable.size(), root, true);
    }
    catch (const std::exception&)
    {
        // The reader throws past its nesting limit; such text counts as unparsable.
        return false;
    }
}

bool ReadJsonText(const Json::Value& value, std::string& text)
{
    if (value.isArray() || value.isObject())
        return false;
    try
    {
        text = value.asString();
        // A string that holds bytes that are not UTF-8 reads as the writer
        // shows it.
        if (value.isString() && !IsValidUtf8(text))
            text = DecodeText(text, TextEncoding::Utf8);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::string JsonMemberText(const Json::Value& object, const char* name)
{
    std::string text;
    if (object.isObject() && object.isMember(name))
        ReadJsonText(object[name], text);
    return text;
}
