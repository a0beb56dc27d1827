#include "tasks/robot/ResAddRetreatmentRobotTask.h"

#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/addRetreatment", "client/addRetreatment", "response/addRetreatment", "RBT_AddRetreatment"};

// Robot parameter, HWN member, and where the value is kept. The values go to
// HWN as the robot sent them, unchecked.
struct Parameter
{
    const char* robotName;
    const char* hwnName;
    std::string CResAddRetreatmentRobotTask::*field;
};
const Parameter kParameters[] = {
    {"patId", "PAT_ID", &CResAddRetreatmentRobotTask::patId},
    {"trtYmd", "TRT_YMD", &CResAddRetreatmentRobotTask::trtYmd},
    {"custom1", "CUSTOM1", &CResAddRetreatmentRobotTask::custom1},
};
}

CResAddRetreatmentRobotTask::CResAddRetreatmentRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResAddRetreatment")
{
}

void CResAddRetreatmentRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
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

void CResAddRetreatmentRobotTask::OnHttpResponse(const Json::Value& response)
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
