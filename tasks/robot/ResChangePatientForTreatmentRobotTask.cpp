/*
 * Binds the three changePatientForTreatment topics and HWN's "RBT_ChangePatientForTreatment" to
 * CRelayRobotTask, which relays the fields listed in the header's kParameters.
 */
#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

namespace
{
const RobotApi kApi = {"server/changePatientForTreatment", "client/changePatientForTreatment",
                       "response/changePatientForTreatment", "RBT_ChangePatientForTreatment"};
}

CResChangePatientForTreatmentRobotTask::CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResChangePatientForTreatment", kApi)
{
}
