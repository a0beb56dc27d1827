#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"

CFireCallPatientForTreatmentHwnHttpTask::CFireCallPatientForTreatmentHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireCallPatientForTreatment")
{
}
