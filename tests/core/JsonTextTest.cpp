/*
 * Checks the JSON helpers: how WriteJson lays out text, what ParseJson accepts and refuses, and
 * how ReadJsonText and JsonMemberText turn values into plain strings. The last test parses text,
 * writes it, and parses it again. It shows that any string a value holds comes out as the same
 * valid UTF-8 whether it is written or read as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/JsonText.h"
#include "core/TextEncoding.h"

// Keys come out sorted whatever order they were set in, and each level is indented by one tab. A
// nested object opens on the line after its key, non-ASCII text stays raw rather than escaped, and
// nothing follows the closing brace.
TEST(JsonText, WritesSortedTabIndentedRawUtf8WithoutFinalNewline)
{
    Json::Value value;
    value["timestamp"] = "t";
    value["id"] = "response/echoMessage";
    value["response"]["message"] = "안녕";
    value["correlationId"] = "42";
    EXPECT_EQ(WriteJson(value), "{\n"
                                "\t\"correlationId\" : \"42\",\n"
                                "\t\"id\" : \"response/echoMessage\",\n"
                                "\t\"response\" : \n"
                                "\t{\n"
                                "\t\t\"message\" : \"안녕\"\n"
                                "\t},\n"
                                "\t\"timestamp\" : \"t\"\n"
                                "}");
}

TEST(JsonText, ParseRefusesWhatIsNotJsonWithoutThrowing)
{
    // A hundred thousand unclosed brackets check that very deep nesting is refused by a false
    // return, not by an exception.
    const std::string deep(100000, '[');
    const char* bad[] = {"", "not json", "{\"a\":", "\xff\xfe{}"};
    Json::Value root;
    EXPECT_FALSE(ParseJson(deep, root));
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseJson(text, root));
    }
}

TEST(JsonText, ParseAcceptsCommentsAndAnyRoot)
{
    Json::Value root;
    // Both comment styles are skipped, and an array root is accepted as well as an object.
    ASSERT_TRUE(ParseJson("// note\n{\"a\" : 1 /* x */}", root));
    EXPECT_EQ(root["a"].asInt(), 1);
    ASSERT_TRUE(ParseJson("[1, 2]", root));
    EXPECT_TRUE(root.isArray());
}

TEST(JsonText, ReadsScalarsAsTextAndRefusesContainers)
{
    struct Case
    {
        const char* json;
        bool readable;
        const char* text;
    };
    // Null reads as empty text and numbers keep their literal spelling. For the two containers the
    // call returns false and text keeps its seeded "unchanged", so a failed read leaves its output
    // alone.
    const Case cases[] = {
        {"\"abc\"", true, "abc"},  {"42", true, "42"},          {"-7", true, "-7"},
        {"true", true, "true"},    {"null", true, ""},          {"1.5", true, "1.5"},
        {"[1]", false, "unchanged"}, {"{\"a\":1}", false, "unchanged"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        Json::Value value;
        ASSERT_TRUE(ParseJson(c.json, value));
        std::string text = "unchanged";
        EXPECT_EQ(ReadJsonText(value, text), c.readable);
        EXPECT_EQ(text, c.text);
    }
}

TEST(JsonText, MemberTextIsEmptyForMissingOrUnreadableMembers)
{
    Json::Value object;
    ASSERT_TRUE(ParseJson(R"({"a":"x","n":3,"arr":[1],"obj":{}})", object));
    EXPECT_EQ(JsonMemberText(object, "a"), "x");
    EXPECT_EQ(JsonMemberText(object, "n"), "3");
    EXPECT_EQ(JsonMemberText(object, "arr"), "");
    EXPECT_EQ(JsonMemberText(object, "obj"), "");
    EXPECT_EQ(JsonMemberText(object, "missing"), "");
    // A root that is not an object also yields empty text instead of failing.
    EXPECT_EQ(JsonMemberText(Json::Value("string root"), "a"), "");
}

// What is written and what is read as text (journal columns, log lines) agree.
TEST(JsonText, WritesAndReadsOnlyValidUtf8WhateverAStringHolds)
{
    // Each lone or misordered surrogate, and each byte that is not part of valid UTF-8, becomes
    // one copy of these bytes, as the expected values count them.
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* why;
        std::string jsonText; // parsed first, so escapes go through the reader
        std::string expected; // the string as written back
    };
    const Case cases[] = {
        {"a lone low surrogate", R"(["a\udc00b"])", "a" + kReplacement + "b"},
        {"a lone high surrogate", R"(["a\uD800b"])", "a" + kReplacement + "b"},
        {"a high surrogate at the end", R"(["a\ud800"])", "a" + kReplacement},
        {"a high surrogate before an escape that is not its other half", R"(["\ud800\u0041"])", kReplacement + "A"},
        {"a pair the wrong way round", R"(["\udc00\ud800"])", kReplacement + kReplacement},
        {"a high surrogate before a proper pair", R"(["\ud800\ud83d\ude00"])", kReplacement + "\xF0\x9F\x98\x80"},
        {"an escaped backslash before u is no escape", R"(["\\ud800"])", "\\ud800"},
        {"a proper pair stays one character", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
        {"raw bytes that are not UTF-8", "[\"\xED\xA0\x80\xFF\xEA\xB0\x80\"]",
         kReplacement + kReplacement + kReplacement + kReplacement + "\xEA\xB0\x80"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        Json::Value value;
        ASSERT_TRUE(ParseJson(c.jsonText, value));
        // Each case is checked three ways: the written text must be valid UTF-8, it must reparse
        // to the expected string, and ReadJsonText on the first parse must give that same string.
        const std::string written = WriteJson(value);
        EXPECT_TRUE(IsValidUtf8(written)) << written;
        Json::Value back;
        ASSERT_TRUE(ParseJson(written, back));
        EXPECT_EQ(back[0].asString(), c.expected);
        std::string text;
        ASSERT_TRUE(ReadJsonText(value[0], text));
        EXPECT_EQ(text, c.expected);
    }
}
