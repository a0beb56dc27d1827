#include "tasks/robot/RobotApi.h"

#include <optional>

#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"

bool RobotApi::Accept(CKemvarAgent& agent, int state, const Json::Value& message, RobotRequestHeader& header) const
{
    if (state == 0 && header.Parse(message))
        return true;
    Publish(agent, BuildResponse(answerId, std::nullopt, kRobotResultRefused, "", ""));
    return false;
}

Json::Value RobotApi::NewHwnRequest(CKemvarAgent& agent) const
{
    Json::Value request(Json::objectValue);
    agent.httpService.AddCommonFields(kHwnAgentYyk, request);
    request["_API_NAME"] = hwnApiName;
    return request;
}

bool RobotApi::Submit(CKemvarAgent& agent, const RobotRequestHeader& header, const Json::Value& request) const
{
    if (agent.httpService.Submit(request))
        return true;
    Answer(agent, header, kRobotResultFailed);
    return false;
}

void RobotApi::Answer(CKemvarAgent& agent, const RobotRequestHeader& header, int resultCode, const std::string& result,
                      const std::string& message) const
{
    Publish(agent, BuildResponse(answerId, header.correlationId, resultCode, result, message));
}

void RobotApi::Publish(CKemvarAgent& agent, const Json::Value& answer) const
{
    agent.mqttService.Publish(answerTopic, answer);
}

void RobotApi::AnswerWithHwnResult(CKemvarAgent& agent, const RobotRequestHeader& header,
                                   const Json::Value& response) const
{
    HwnResult answer;
    if (answer.Parse(response))
        Answer(agent, header, kRobotResultDone, answer.result, answer.message);
    else
        Answer(agent, header, kRobotResultFailed);
}
