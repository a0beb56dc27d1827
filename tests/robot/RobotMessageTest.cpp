/*
 * Checks the robot message helpers against fixed JSON: how a request header is read, how answers,
 * notices and the test echo request are built and written, and how one request parameter is read
 * as text. Parsed turns text into a value. TextWithFixedTimestamp checks that the timestamp has
 * the local "YYYY-MM-DD hh:mm:ss" shape, then replaces it so the rest of the written text can be
 * compared whole.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <json/writer.h>

#include "core/JsonText.h"
#include "robot/RobotMessage.h"

namespace
{
// A parse failure is recorded as a test failure along with the text, but the caller still gets
// whatever root holds and the test goes on.
Json::Value Parsed(const std::string& text)
{
    Json::Value root;
    EXPECT_TRUE(ParseJson(text, root)) << text;
    return root;
}

bool IsLocalTimestamp(const Json::Value& value)
{
    // regex_match must cover the whole string, so a timestamp with a zone, a fraction or extra
    // spaces fails. The pattern is static and built once.
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    return value.isString() && std::regex_match(value.asString(), pattern);
}

// The envelope's text with its timestamp replaced by a fixed one, so the rest
// can be compared byte for byte.
std::string TextWithFixedTimestamp(Json::Value value)
{
    // The shape is checked before the value is overwritten, so a missing or malformed timestamp
    // still fails even though the written text would then match.
    EXPECT_TRUE(IsLocalTimestamp(value["timestamp"])) << value["timestamp"];
    value["timestamp"] = "2024-01-02 03:04:05";
    return WriteJson(value);
}
}

TEST(RobotRequestHeader, ReadsTheCorrelationIdAsText)
{
    struct Case
    {
        const char* reason;
        const char* request;
        const char* correlationId;
    };
    // A correlationId of any scalar type is turned into text, and null becomes an empty string.
    // The last row shows that the version, the id's value and the timestamp's type are not
    // checked. Only their presence and a non-container value matter.
    const Case cases[] = {
        {"string", R"({"id":"request/x","timestamp":"t","correlationId":"abc"})", "abc"},
        {"integer", R"({"id":"request/x","timestamp":"t","correlationId":42})", "42"},
        {"null", R"({"id":"request/x","timestamp":"t","correlationId":null})", ""},
        {"boolean", R"({"id":"request/x","timestamp":"t","correlationId":true})", "true"},
        {"real", R"({"id":"request/x","timestamp":"t","correlationId":1.5})", "1.5"},
        {"no version, wrong id, numeric timestamp",
         R"({"id":"request/other","timestamp":17,"correlationId":"c"})", "c"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        RobotRequestHeader header;
        ASSERT_TRUE(header.Parse(Parsed(c.request)));
        EXPECT_EQ(header.correlationId, c.correlationId);
    }
}

TEST(RobotRequestHeader, RefusesAnUnreadableHeaderAndKeepsWhatItHad)
{
    struct Case
    {
        const char* reason;
        const char* request;
    };
    // Each row lacks a required member, gives one as an object or array, or has a root that is not
    // an object.
    const Case cases[] = {
        {"no id", R"({"timestamp":"t","correlationId":"c"})"},
        {"no timestamp", R"({"id":"request/x","correlationId":"c"})"},
        {"no correlationId", R"({"id":"request/x","timestamp":"t"})"},
        {"correlationId is an object", R"({"id":"request/x","timestamp":"t","correlationId":{"a":1}})"},
        {"id is an array", R"({"id":["request/x"],"timestamp":"t","correlationId":"c"})"},
        {"timestamp is an object", R"({"id":"request/x","timestamp":{},"correlationId":"c"})"},
        {"root is an array", R"([{"id":"request/x","timestamp":"t","correlationId":"c"}])"},
        {"root is a string", R"("request")"},
        {"root is a number", "42"},
        {"root is null", "null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        RobotRequestHeader header;
        // Seeding the field shows that a refused Parse leaves correlationId as it was.
        header.correlationId = "kept";
        EXPECT_FALSE(header.Parse(Parsed(c.request)));
        EXPECT_EQ(header.correlationId, "kept");
    }
}

TEST(RobotMessage, ResponseTextIsSortedWithStringValuesOnly)
{
    // Members come out in name order. resultCode and version are written as strings, so the code 0
    // becomes "0".
    EXPECT_EQ(TextWithFixedTimestamp(BuildResponse("response/echoMessage", std::string("42"), 0, "OK", "")),
              "{\n"
              "\t\"correlationId\" : \"42\",\n"
              "\t\"id\" : \"response/echoMessage\",\n"
              "\t\"message\" : \"\",\n"
              "\t\"result\" : \"OK\",\n"
              "\t\"resultCode\" : \"0\",\n"
              "\t\"timestamp\" : \"2024-01-02 03:04:05\",\n"
              "\t\"version\" : \"1\"\n"
              "}");
}

TEST(RobotMessage, RefusalHasNoCorrelationId)
{
    // With no correlation id the member is left out. This leaves six members: id, message, result,
    // resultCode, timestamp and version.
    const Json::Value answer = BuildResponse("response/checkPatient", std::nullopt, -2, "", "");
    EXPECT_FALSE(answer.isMember("correlationId"));
    EXPECT_EQ(answer["resultCode"], "-2");
    EXPECT_EQ(answer.size(), 6u);
}

TEST(RobotMessage, NoticeAndTestEchoRequest)
{
    EXPECT_EQ(TextWithFixedTimestamp(BuildNotice()), "{\n"
                                                     "\t\"id\" : \"notice/callPatientForTreatment\",\n"
                                                     "\t\"timestamp\" : \"2024-01-02 03:04:05\",\n"
                                                     "\t\"version\" : \"1\"\n"
                                                     "}");
    // The nested request object starts on its own line after " : ", as the writer lays out objects
    // inside objects.
    EXPECT_EQ(TextWithFixedTimestamp(BuildTestEchoRequest()), "{\n"
                                                              "\t\"correlationId\" : \"for test\",\n"
                                                              "\t\"id\" : \"request/echoMessage\",\n"
                                                              "\t\"request\" : \n"
                                                              "\t{\n"
                                                              "\t\t\"message\" : \"Hello\"\n"
                                                              "\t},\n"
                                                              "\t\"timestamp\" : \"2024-01-02 03:04:05\",\n"
                                                              "\t\"version\" : \"1\"\n"
                                                              "}");
}

TEST(RobotMessage, RequestParametersReadAsTextOrEmpty)
{
    struct Case
    {
        const char* reason;
        const char* request;
        const char* text;
    };
    // Text comes back only for a string or number parameter inside an object "request". Every
    // other shape, including a root that is not an object, gives an empty string. Non-ASCII text
    // comes back unchanged.
    const Case cases[] = {
        {"string", R"({"request":{"message":"안녕"}})", "안녕"},
        {"number", R"({"request":{"message":7}})", "7"},
        {"parameter missing", R"({"request":{}})", ""},
        {"parameter is an object", R"({"request":{"message":{"a":"b"}}})", ""},
        {"request missing", R"({})", ""},
        {"request is a string", R"({"request":"message"})", ""},
        {"request is an array", R"({"request":["message"]})", ""},
        {"root is an array", R"([{"request":{"message":"x"}}])", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(RequestParameterText(Parsed(c.request), "message"), c.text);
    }
}
