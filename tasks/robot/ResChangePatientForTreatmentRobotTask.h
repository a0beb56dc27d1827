#pragma once

#include <string>

#include "tasks/robot/RobotRequestTask.h"

// Passes the robot's "server/changePatientForTreatment" on to HWN and tells
// the robot how HWN answered.
class CResChangePatientForTreatmentRobotTask final : public CRelayRobotTask<CResChangePatientForTreatmentRobotTask>
{
public:
    explicit CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent);

    std::string patId;
    std::string patNm;
    std::string deptCd;
    std::string deptNm;
    std::string chairCd;
    std::string chairNm;
    std::string drCd;
    std::string drNm;

    // Robot parameter, HWN member, and the field that keeps the value. The
    // values go to HWN as the robot sent them, unchecked.
    static constexpr RelayedParameter<CResChangePatientForTreatmentRobotTask> kParameters[] = {
        {"patId", "PAT_ID", &CResChangePatientForTreatmentRobotTask::patId},
        {"patNm", "PAT_NM", &CResChangePatientForTreatmentRobotTask::patNm},
        {"deptCd", "DEPT_CD", &CResChangePatientForTreatmentRobotTask::deptCd},
        {"deptNm", "DEPT_NM", &CResChangePatientForTreatmentRobotTask::deptNm},
        {"chairCd", "CHAIR_CD", &CResChangePatientForTreatmentRobotTask::chairCd},
        {"chairNm", "CHAIR_NM", &CResChangePatientForTreatmentRobotTask::chairNm},
        {"drCd", "DR_CD", &CResChangePatientForTreatmentRobotTask::drCd},
        {"drNm", "DR_NM", &CResChangePatientForTreatmentRobotTask::drNm},
    };
};
