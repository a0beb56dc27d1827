#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"

#include <optional>

#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"

namespace
{
const char* const kRequestTopic = "server/changePatientForTreatment";
const char* const kAnswerTopic = "client/changePatientForTreatment";
const char* const kAnswerId = "response/changePatientForTreatment";
const char* const kApiName = "RBT_ChangePatientForTreatment";
constexpr int kResultDone = 0;
constexpr int kResultFailed = -1;
constexpr int kResultRefused = -2;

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
    if (topic != kRequestTopic)
        return;
    // Busy or an unusable header: refused without a correlation id; the
    // request being served keeps its own.
    if (state != 0 || !header.Parse(message))
    {
        agent->mqttService.Publish(kAnswerTopic, BuildResponse(kAnswerId, std::nullopt, kResultRefused, "", ""));
        return;
    }
    for (const Parameter& parameter : kParameters)
        this->*parameter.field = RequestParameterText(message, parameter.robotName);

    Json::Value request(Json::objectValue);
    agent->httpService.AddCommonFields(kHwnAgentYyk, request);
    request["_API_NAME"] = kApiName;
    for (const Parameter& parameter : kParameters)
        request[parameter.hwnName] = this->*parameter.field;
    if (agent->httpService.Submit(request))
        Advance(kStepTimeLimit);
    else
        agent->mqttService.Publish(kAnswerTopic, BuildResponse(kAnswerId, header.correlationId, kResultFailed, "", ""));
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
        agent->mqttService.Publish(kAnswerTopic,
                                   BuildResponse(kAnswerId, header.correlationId, kResultDone, answer.result,
                                                 answer.message));
    else
        agent->mqttService.Publish(kAnswerTopic, BuildResponse(kAnswerId, header.correlationId, kResultFailed, "", ""));
    CKemvarAgentTask::Reset();
}
