#pragma once

#include <string>

#include "tasks/robot/RobotRequestTask.h"

// Passes the robot's "server/changePatientForTreatment" on to HWN and tells
// the robot how HWN answered.
class CResChangePatientForTreatmentRobotTask final : public CRelayRobotTask<CResChangePatientForTreatmentRobotTask>
{
public:
    explicit CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent);

    // Robot parameter, HWN member, and the field that keeps the value. The
    // values go to HWN as the robot sent them, unchecked.
    static const RelayedParameter<CResChangePatientForTreatmentRobotTask> kParameters[8];

    std::string patId;
    std::string patNm;
    std::string deptCd;
    std::string deptNm;
    std::string chairCd;
    std::string chairNm;
    std::string drCd;
    std::string drNm;
};
