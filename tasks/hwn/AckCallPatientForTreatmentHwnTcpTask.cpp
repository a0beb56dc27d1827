#include "tasks/hwn/AckCallPatientForTreatmentHwnTcpTask.h"

CAckCallPatientForTreatmentHwnTcpTask::CAckCallPatientForTreatmentHwnTcpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "AckCallPatientForTreatment")
{
}
