#include "tasks/robot/ResSendMessageRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/sendMessage", "client/sendMessage", "response/sendMessage", "RBT_SendMessage"};

// Robot parameter, HWN member, and where the value is kept. The values go to
// HWN as the robot sent them, unchecked.
const RelayedParameter<CResSendMessageRobotTask> kParameters[] = {
    {"title", "TITLE", &CResSendMessageRobotTask::title},
    {"content", "CONTENT", &CResSendMessageRobotTask::content},
};
}

CResSendMessageRobotTask::CResSendMessageRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResSendMessage")
{
}

void CResSendMessageRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kApi.requestTopic || !kApi.Accept(*this, message, header))
        return;
    Json::Value request = kApi.NewHwnRequest(*agent);
    RelayParameters(*this, kParameters, message, request);
    if (kApi.Submit(*this, header, request))
        Advance(kStepTimeLimit);
}

void CResSendMessageRobotTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != 1)
        return;
    kApi.AnswerWithHwnResult(*this, header, response);
    CKemvarAgentTask::Reset();
}
