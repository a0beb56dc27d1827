/*
 * Carries out the steps that every robot task shares, using the agent's stats, MQTT service and
 * HTTP service. A request is taken on only when the task is idle and its header parses. Each
 * refusal is counted by its cause and answered "-2" on the answer topic. Answers to accepted
 * requests go through Publish, which counts them as ending the round trip. Refusals are counted as
 * not ending it, so refusing a second request leaves the first request's timing open.
 */
#include "tasks/robot/RobotApi.h"

#include <optional>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "hwn/http/HwnHttpService.h"

bool RobotApi::Accept(CKemvarAgentTask& task, const Json::Value& message, RobotRequestHeader& header) const
{
    // Checked before the header is parsed, so a refused request cannot overwrite the header, and
    // with it the correlation id, of the request still waiting for HWN.
    if (task.state != 0)
    {
        ++task.Counters().refusedBusy;
        Refuse(task);
        return false;
    }
    return AcceptAlways(task, message, header);
}

bool RobotApi::AcceptAlways(CKemvarAgentTask& task, const Json::Value& message, RobotRequestHeader& header) const
{
    if (!header.Parse(message))
    {
        ++task.Counters().refusedIncomplete;
        Refuse(task);
        return false;
    }
    task.agent->stats.RobotRequestAccepted(task.Counters());
    return true;
}

void RobotApi::Refuse(CKemvarAgentTask& task) const
{
    task.agent->stats.RobotAnswered(task.Counters(), kRobotResultRefused, false);
    task.agent->mqttService.Publish(answerTopic, BuildResponse(answerId, std::nullopt, kRobotResultRefused, "", ""));
}

Json::Value RobotApi::NewHwnRequest(CKemvarAgent& agent) const
{
    Json::Value request(Json::objectValue);
    agent.httpService.AddCommonFields(kHwnAgentYyk, request);
    request["_API_NAME"] = hwnApiName;
    return request;
}

bool RobotApi::Submit(CKemvarAgentTask& task, const RobotRequestHeader& header, const Json::Value& request) const
{
    if (task.agent->httpService.Submit(request))
        return true;
    Answer(task, header, kRobotResultFailed);
    return false;
}

void RobotApi::Answer(CKemvarAgentTask& task, const RobotRequestHeader& header, int resultCode,
                      const std::string& result, const std::string& message) const
{
    Publish(task, resultCode, BuildResponse(answerId, header.correlationId, resultCode, result, message));
}

void RobotApi::Publish(CKemvarAgentTask& task, int resultCode, const Json::Value& answer) const
{
    task.agent->stats.RobotAnswered(task.Counters(), resultCode, true);
    task.agent->mqttService.Publish(answerTopic, answer);
}

void RobotApi::AnswerWithHwnResult(CKemvarAgentTask& task, const RobotRequestHeader& header,
                                   const Json::Value& response) const
{
    HwnResult answer;
    // A response whose "RESULT" cannot be read gives "-1" with empty result and message, whatever
    // else it holds.
    if (answer.Parse(response))
        Answer(task, header, kRobotResultDone, answer.result, answer.message);
    else
        Answer(task, header, kRobotResultFailed);
}
