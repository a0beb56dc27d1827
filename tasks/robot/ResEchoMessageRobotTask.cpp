#include "tasks/robot/ResEchoMessageRobotTask.h"

CResEchoMessageRobotTask::CResEchoMessageRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResEchoMessage")
{
}
