#pragma once

#include <string>

#include "tasks/robot/RobotRequestTask.h"

// Books a follow-up treatment asked for on "server/addRetreatment" with HWN
// and tells the robot how HWN answered.
class CResAddRetreatmentRobotTask final : public CRelayRobotTask<CResAddRetreatmentRobotTask>
{
public:
    explicit CResAddRetreatmentRobotTask(CKemvarAgent* agent);

    // Robot parameter, HWN member, and the field that keeps the value. The
    // values go to HWN as the robot sent them, unchecked.
    static const RelayedParameter<CResAddRetreatmentRobotTask> kParameters[3];

    std::string patId;
    std::string trtYmd;
    std::string custom1;
};
