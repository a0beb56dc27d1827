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
    // The writer copies a string's bytes as they are, and a string parsed from
    // an escaped lone surrogate ("\udc00") holds bytes that are not UTF-8:
    // what leaves the agent is always valid UTF-8.
    std::string text = out.str();
    if (!IsValidUtf8(text))
        return DecodeText(text, TextEncoding::Utf8);
    return text;
}

bool ParseJson(const std::string& text, Json::Value& root)
{
    // One reader per thread, as for the writer; parsing from the text's own
    // bytes spares the copy the reader would otherwise keep of it.
    thread_local Json::Reader reader;
    try
    {
        return reader.parse(text.data(), text.data() + text.size(), root, true);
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
        // A string parsed from an escaped lone surrogate ("\udc00") holds
        // bytes that are not UTF-8; they read as the writer shows them.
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
