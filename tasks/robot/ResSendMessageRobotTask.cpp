#include "tasks/robot/ResSendMessageRobotTask.h"

namespace
{
const RobotApi kApi = {"server/sendMessage", "client/sendMessage", "response/sendMessage", "RBT_SendMessage"};
}

const RelayedParameter<CResSendMessageRobotTask> CResSendMessageRobotTask::kParameters[] = {
    {"title", "TITLE", &CResSendMessageRobotTask::title},
    {"content", "CONTENT", &CResSendMessageRobotTask::content},
};

CResSendMessageRobotTask::CResSendMessageRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResSendMessage", kApi)
{
}
