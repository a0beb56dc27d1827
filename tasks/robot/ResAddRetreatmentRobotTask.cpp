#include "tasks/robot/ResAddRetreatmentRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/addRetreatment", "client/addRetreatment", "response/addRetreatment",
                       "RBT_AddRetreatment"};

// Robot parameter, HWN member, and where the value is kept. The values go to
// HWN as the robot sent them, unchecked.
const RelayedParameter<CResAddRetreatmentRobotTask> kParameters[] = {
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
    if (topic != kApi.requestTopic || !kApi.Accept(*this, message, header))
        return;
    Json::Value request = kApi.NewHwnRequest(*agent);
    RelayParameters(*this, kParameters, message, request);
    if (kApi.Submit(*this, header, request))
        Advance(kStepTimeLimit);
}

void CResAddRetreatmentRobotTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != 1)
        return;
    kApi.AnswerWithHwnResult(*this, header, response);
    CKemvarAgentTask::Reset();
}
