#include "tasks/robot/ResAddRetreatmentRobotTask.h"

CResAddRetreatmentRobotTask::CResAddRetreatmentRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResAddRetreatment")
{
}
