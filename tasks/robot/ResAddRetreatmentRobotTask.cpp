/*
 * Binds the addRetreatment topics and HWN's "RBT_AddRetreatment" to CRelayRobotTask; the header's
 * kParameters supply the fields.
 */
#include "tasks/robot/ResAddRetreatmentRobotTask.h"

namespace
{
const RobotApi kApi = {"server/addRetreatment", "client/addRetreatment", "response/addRetreatment",
                       "RBT_AddRetreatment"};
}

CResAddRetreatmentRobotTask::CResAddRetreatmentRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResAddRetreatment", kApi)
{
}
