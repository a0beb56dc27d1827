#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

CResChangePatientForTreatmentRobotTask::CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResChangePatientForTreatment")
{
}
