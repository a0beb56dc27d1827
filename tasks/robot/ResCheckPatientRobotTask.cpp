#include "tasks/robot/ResCheckPatientRobotTask.h"

CResCheckPatientRobotTask::CResCheckPatientRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResCheckPatient")
{
}
