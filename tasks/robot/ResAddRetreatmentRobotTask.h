#pragma once

#include <string>

#include "tasks/robot/RobotRequestTask.h"

// Books a follow-up treatment asked for on "server/addRetreatment" with HWN
// and tells the robot how HWN answered.
class CResAddRetreatmentRobotTask final : public CRelayRobotTask<CResAddRetreatmentRobotTask>
{
public:
    explicit CResAddRetreatmentRobotTask(CKemvarAgent* agent);

    std::string patId;
    std::string trtYmd;
    std::string custom1;

    // Robot parameter, HWN member, and the field that keeps the value. The
    // values go to HWN as the robot sent them, unchecked.
    static constexpr RelayedParameter<CResAddRetreatmentRobotTask> kParameters[] = {
        {"patId", "PAT_ID", &CResAddRetreatmentRobotTask::patId},
        {"trtYmd", "TRT_YMD", &CResAddRetreatmentRobotTask::trtYmd},
        {"custom1", "CUSTOM1", &CResAddRetreatmentRobotTask::custom1},
    };
};
