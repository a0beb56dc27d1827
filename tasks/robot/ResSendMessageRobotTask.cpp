#include "tasks/robot/ResSendMessageRobotTask.h"

CResSendMessageRobotTask::CResSendMessageRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResSendMessage")
{
}
