#include "tasks/hwn/FireGetTreatmentPosHwnHttpTask.h"

CFireGetTreatmentPosHwnHttpTask::CFireGetTreatmentPosHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireGetTreatmentPos")
{
}
