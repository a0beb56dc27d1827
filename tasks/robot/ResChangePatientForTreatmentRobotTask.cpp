#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/changePatientForTreatment", "client/changePatientForTreatment", "response/changePatientForTreatment", "RBT_ChangePatientForTreatment"};

// Robot parameter, HWN member, and where the value is kept. The values go to
// HWN as the robot sent them, unchecked.
struct Parameter
{
    const char* robotName;
    const char* hwnName;
    std::string CResChangePatientForTreatmentRobotTask::*field;
};
const Parameter kParameters[] = {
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
    if (topic != kApi.requestTopic || !kApi.Accept(*agent, state, message, header))
        return;
    for (const Parameter& parameter : kParameters)
        this->*parameter.field = RequestParameterText(message, parameter.robotName);

    Json::Value request = kApi.NewHwnRequest(*agent);
    for (const Parameter& parameter : kParameters)
        request[parameter.hwnName] = this->*parameter.field;
    if (kApi.Submit(*agent, header, request))
        Advance(kStepTimeLimit);
}

void CResChangePatientForTreatmentRobotTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != 1)
        return;
    // HWN's verdict is passed on as it is, refusals included; only an answer
    // without a readable "RESULT" is a failure.
    HwnResult answer;
    if (answer.Parse(response))
        kApi.Answer(*agent, header, kRobotResultDone, answer.result, answer.message);
    else
        kApi.Answer(*agent, header, kRobotResultFailed);
    CKemvarAgentTask::Reset();
}
