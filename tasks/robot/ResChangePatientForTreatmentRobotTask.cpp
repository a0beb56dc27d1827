#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/changePatientForTreatment", "client/changePatientForTreatment",
                       "response/changePatientForTreatment", "RBT_ChangePatientForTreatment"};

// Robot parameter, HWN member, and where the value is kept. The values go to
// HWN as the robot sent them, unchecked.
const RelayedParameter<CResChangePatientForTreatmentRobotTask> kParameters[] = {
    {"patId", "PAT_ID", &CResChangePatientForTreatmentRobotTask::patId},
    {"patNm", "PAT_NM", &CResChangePatientForTreatmentRobotTask::patNm},
    {"deptCd", "DEPT_CD", &CResChangePatientForTreatmentRobotTask::deptCd},
    {"deptNm", "DEPT_NM", &CResChangePatientForTreatmentRobotTask::deptNm},
    {"chairCd", "CHAIR_CD", &CResChangePatientForTreatmentRobotTask::chairCd},
    {"chairNm", "CHAIR_NM", &CResChangePatientForTreatmentRobotTask::chairNm},
    {"drCd", "DR_CD", &CResChangePatientForTreatmentRobotTask::drCd},
    {"drNm", "DR_NM", &CResChangePatientForTreatmentRobotTask::drNm},
};
}

CResChangePatientForTreatmentRobotTask::CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResChangePatientForTreatment")
{
}

void CResChangePatientForTreatmentRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kApi.requestTopic || !kApi.Accept(*this, message, header))
        return;
    Json::Value request = kApi.NewHwnRequest(*agent);
    RelayParameters(*this, kParameters, message, request);
    if (kApi.Submit(*this, header, request))
        Advance(kStepTimeLimit);
}

void CResChangePatientForTreatmentRobotTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != 1)
        return;
    kApi.AnswerWithHwnResult(*this, header, response);
    CKemvarAgentTask::Reset();
}
