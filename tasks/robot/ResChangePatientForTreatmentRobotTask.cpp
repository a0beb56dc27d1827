#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

namespace
{
const RobotApi kApi = {"server/changePatientForTreatment", "client/changePatientForTreatment",
                       "response/changePatientForTreatment", "RBT_ChangePatientForTreatment"};
}

const RelayedParameter<CResChangePatientForTreatmentRobotTask> CResChangePatientForTreatmentRobotTask::kParameters[] = {
    {"patId", "PAT_ID", &CResChangePatientForTreatmentRobotTask::patId},
    {"patNm", "PAT_NM", &CResChangePatientForTreatmentRobotTask::patNm},
    {"deptCd", "DEPT_CD", &CResChangePatientForTreatmentRobotTask::deptCd},
    {"deptNm", "DEPT_NM", &CResChangePatientForTreatmentRobotTask::deptNm},
    {"chairCd", "CHAIR_CD", &CResChangePatientForTreatmentRobotTask::chairCd},
    {"chairNm", "CHAIR_NM", &CResChangePatientForTreatmentRobotTask::chairNm},
    {"drCd", "DR_CD", &CResChangePatientForTreatmentRobotTask::drCd},
    {"drNm", "DR_NM", &CResChangePatientForTreatmentRobotTask::drNm},
};

CResChangePatientForTreatmentRobotTask::CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent)
    : CRelayRobotTask(agent, "ResChangePatientForTreatment", kApi)
{
}
