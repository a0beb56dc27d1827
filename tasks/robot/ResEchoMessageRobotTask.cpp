#include "tasks/robot/ResEchoMessageRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/echoMessage", "client/echoMessage", "response/echoMessage", nullptr};
const char* const kMessageParameter = "message";
const char* const kEchoResult = "OK";
}

CResEchoMessageRobotTask::CResEchoMessageRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResEchoMessage")
{
}

void CResEchoMessageRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kApi.requestTopic)
        return;
    // Whatever parsed as JSON on this topic gets an answer: a root that is not an
    // object, or a header member that is missing or is an array or an object,
    // is refused like an incomplete header, with "-2" and no correlation id.
    // A "request" that is not an object reads as one without "message".
    // It is never busy: every request is answered at once.
    if (!kApi.AcceptAlways(*this, message, header))
        return;
    text = RequestParameterText(message, kMessageParameter);
    Json::Value answer = BuildResponse(kApi.answerId, header.correlationId, kRobotResultDone, kEchoResult, "");
    answer["response"][kMessageParameter] = text;
    kApi.Publish(*this, kRobotResultDone, answer);
}
