#pragma once

#include <optional>
#include <string>

#include <json/value.h>

// The envelope around every message between the robot and the agent. Requests
// come in on "server/<api>", answers go out on "client/<api>" with the id
// "response/<api>", and the one unasked notice with "notice/<api>". Every value
// the agent writes into an envelope is a JSON string.

// The part of a robot request that a task keeps while it serves the request.
struct RobotRequestHeader
{
    // Reads "id", "timestamp" and "correlationId" as text and keeps the
    // correlation id. Returns false and changes nothing when the message is not
    // an object or any of the three is missing or has no text form (an array or
    // an object): such a header is as unusable as an incomplete one, and the
    // tasks refuse both alike with "-2". "version" and "request" are not looked at.
    bool Parse(const Json::Value& message);

    std::string correlationId;
};

// The answer envelope: "id", "version" "1", "timestamp" (now, local time),
// "correlationId" (only when given: a request refused before its header was
// kept has none), "resultCode" as decimal text, "result" and "message". The
// caller adds "response" where its API has one.
Json::Value BuildResponse(const std::string& id, const std::optional<std::string>& correlationId, int resultCode,
                          const std::string& result, const std::string& message);

// The notice envelope for a patient called to a treatment chair: "id"
// "notice/callPatientForTreatment", "version" "1" and "timestamp". The caller
// adds "notice".
Json::Value BuildNotice();

// The host's "Test EchoMessage" request, published on "server/echoMessage" so
// that the agent's own echo task answers it.
Json::Value BuildTestEchoRequest();

// Parameter `name` of the request's "request" object, read as text; "" when
// "request" is missing or not an object, or the parameter is missing or is an
// array or an object.
std::string RequestParameterText(const Json::Value& message, const char* name);
