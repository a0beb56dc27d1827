#include "tasks/robot/ResEchoMessageRobotTask.h"

#include <optional>

#include "core/KemvarAgent.h"

namespace
{
const char* const kRequestTopic = "server/echoMessage";
const char* const kAnswerTopic = "client/echoMessage";
const char* const kAnswerId = "response/echoMessage";
const char* const kMessageParameter = "message";
const char* const kEchoResult = "OK";
constexpr int kResultDone = 0;
constexpr int kResultRefused = -2;
}

CResEchoMessageRobotTask::CResEchoMessageRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResEchoMessage")
{
}

void CResEchoMessageRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kRequestTopic)
        return;
    // Whatever parsed as JSON on this topic gets an answer: a root that is not an
    // object, or a header member that is missing or is an array or an object,
    // is refused like an incomplete header, with "-2" and no correlation id.
    // A "request" that is not an object reads as one without "message".
    if (!header.Parse(message))
    {
        agent->mqttService.Publish(kAnswerTopic, BuildResponse(kAnswerId, std::nullopt, kResultRefused, "", ""));
        return;
    }
    text = RequestParameterText(message, kMessageParameter);
    Json::Value answer = BuildResponse(kAnswerId, header.correlationId, kResultDone, kEchoResult, "");
    answer["response"][kMessageParameter] = text;
    agent->mqttService.Publish(kAnswerTopic, answer);
}
