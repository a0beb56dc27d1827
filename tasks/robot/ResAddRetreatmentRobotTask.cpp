#include "tasks/robot/ResAddRetreatmentRobotTask.h"

namespace
{
const RobotApi kApi = {"server/addRetreatment", "client/addRetreatment", "response/addRetreatment",
                       "RBT_AddRetreatment"};
}

const RelayedParameter<CResAddRetreatmentRobotTask> CResAddRetreatmentRobotTask::kParameters[] = {
    {"patId", "PAT_ID", &CResAddRetreatmentRobotTask::patId},
    {"trtYmd", "TRT_YMD", &CResAddRetreatmentRobotTask::trtYmd},
    {"custom1", "CUSTOM1", &CResAddRetreatmentRobotTask::custom1},
};

CResAddRetreatmentRobotTask::CResAddRetreatmentRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResAddRetreatment", kApi)
{
}
