#pragma once

#include <string>

#include <json/value.h>

// JSON text as it goes on every wire of the agent: jsoncpp's stream writer at
// its defaults plus "emitUTF8" (members sorted, tab indentation, " : ", no
// final line break, non-ASCII characters written raw, never as \u escapes).
// The text is always valid UTF-8: bytes of a string that are not (a parsed
// lone surrogate, say) come out as U+FFFD.
std::string WriteJson(const Json::Value& value);

// Parses text with jsoncpp's Reader at its default features (comments allowed,
// any value at the root). An escaped surrogate without its other half
// ("\ud800" alone) reads as U+FFFD. Returns false for text that does not
// parse; never throws, also not past the reader's nesting limit.
bool ParseJson(const std::string& text, Json::Value& root);

// Reads a value "as text" the way jsoncpp converts to a string: a string
// unchanged, integers in decimal, reals with up to 17 significant digits,
// booleans as "true"/"false", null as "". Arrays and objects have no text form:
// the result is false and `text` is left as it was.
bool ReadJsonText(const Json::Value& value, std::string& text);

// The text of member `name` of `object`, or "" when `object` is not an object,
// lacks the member, or the member is an array or an object.
std::string JsonMemberText(const Json::Value& object, const char* name);
