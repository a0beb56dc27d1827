/*
 * Builds the JSON envelopes the agent sends to the robot, and reads the header and parameters of
 * the robot's requests. Each builder sets "id", "version" and a local-time "timestamp" as strings,
 * then adds only its own members. RobotRequestHeader::Parse checks a request's three header fields
 * before a task keeps its correlation id.
 */
#include "robot/RobotMessage.h"

#include <utility>

#include "core/JsonText.h"
#include "core/LocalTime.h"

namespace
{
const char* const kIdMember = "id";
const char* const kTimestampMember = "timestamp";
const char* const kCorrelationIdMember = "correlationId";
const char* const kRequestMember = "request";
const char* const kEnvelopeVersion = "1";
const char* const kNoticeId = "notice/callPatientForTreatment";
const char* const kTestEchoId = "request/echoMessage";
const char* const kTestEchoCorrelationId = "for test";
const char* const kTestEchoMessage = "Hello";
}

// Each field is read into a local first, so a failure at any of the three leaves correlationId as
// it was.
bool RobotRequestHeader::Parse(const Json::Value& message)
{
    if (!message.isObject())
        return false;
    // "id" and "timestamp" only have to be there; the topic alone says which task serves the request.
    std::string id;
    std::string timestamp;
    std::string correlation;
    // The checks run in order and stop at the first failure; the id and timestamp texts are read
    // only to be checked, then discarded.
    if (!message.isMember(kIdMember) || !ReadJsonText(message[kIdMember], id))
        return false;
    if (!message.isMember(kTimestampMember) || !ReadJsonText(message[kTimestampMember], timestamp))
        return false;
    if (!message.isMember(kCorrelationIdMember) || !ReadJsonText(message[kCorrelationIdMember], correlation))
        return false;
    // Only the correlation id is kept after the call.
    correlationId = std::move(correlation);
    return true;
}

Json::Value BuildResponse(const std::string& id, const std::optional<std::string>& correlationId, int resultCode,
                          const std::string& result, const std::string& message)
{
    Json::Value answer(Json::objectValue);
    answer[kIdMember] = id;
    answer["version"] = kEnvelopeVersion;
    answer[kTimestampMember] = LocalTimestampText();
    // An empty optional leaves the member out entirely rather than writing an empty string.
    if (correlationId)
        answer[kCorrelationIdMember] = *correlationId;
    // Written as decimal text, so -2 goes out as the string "-2", not as a JSON number.
    answer["resultCode"] = std::to_string(resultCode);
    answer["result"] = result;
    answer["message"] = message;
    return answer;
}

Json::Value BuildNotice()
{
    Json::Value notice(Json::objectValue);
    notice[kIdMember] = kNoticeId;
    notice["version"] = kEnvelopeVersion;
    notice[kTimestampMember] = LocalTimestampText();
    return notice;
}

Json::Value BuildTestEchoRequest()
{
    Json::Value request(Json::objectValue);
    request[kIdMember] = kTestEchoId;
    request["version"] = kEnvelopeVersion;
    request[kTimestampMember] = LocalTimestampText();
    request[kCorrelationIdMember] = kTestEchoCorrelationId;
    // operator[] creates the nested object, giving "request": {"message": "Hello"} inside the
    // envelope.
    request[kRequestMember]["message"] = kTestEchoMessage;
    return request;
}

std::string RequestParameterText(const Json::Value& message, const char* name)
{
    // A message that is not an object, or has no "request" member, gives "" without any further
    // lookup.
    if (!message.isObject() || !message.isMember(kRequestMember))
        return "";
    return JsonMemberText(message[kRequestMember], name);
}
