/*
 * Binds the send-message relay task to its request topic, answer topic, answer id and HWN call.
 */
#include "tasks/robot/ResSendMessageRobotTask.h"

namespace
{
const RobotApi kApi = {"server/sendMessage", "client/sendMessage", "response/sendMessage", "RBT_SendMessage"};
}

CResSendMessageRobotTask::CResSendMessageRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResSendMessage", kApi)
{
}
