/*
 * Runs one robot request from MQTT to HWN and back. OnMqttMessage admits the request, builds the
 * HWN request with the task's own members and submits it. OnHttpResponse turns the first HWN
 * answer that arrives while the task waits into the robot's answer, then resets the task.
 */
#include "tasks/robot/RobotRequestTask.h"

#include "hwn/http/HwnHttpService.h"

namespace
{
constexpr int kWaitingForHwn = 1;
}

CRobotRequestTask::CRobotRequestTask(CKemvarAgent* agent, std::string name, const RobotApi& api)
    : CKemvarAgentTask(agent, std::move(name))
    , m_api(api)
{
}

void CRobotRequestTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != m_api.requestTopic || !m_api.Accept(*this, message, header))
        return;
    Json::Value request = m_api.NewHwnRequest(*agent);
    AddHwnMembers(message, request);
    // Advance is reached only after a poster took the call. When none did, the robot has already
    // heard "-1" and the state stays at the idle 0 that Accept required, which is not
    // kWaitingForHwn, so no HWN answer is taken for it.
    if (m_api.Submit(*this, header, request))
        Advance(kStepTimeLimit);
}

void CRobotRequestTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != kWaitingForHwn)
        return;
    AnswerRobot(response);
    CKemvarAgentTask::Reset();
}

void CRobotRequestTask::AnswerRobot(const Json::Value& response)
{
    m_api.AnswerWithHwnResult(*this, header, response);
}

void CRobotRequestTask::AnswerWithList(bool read, const HwnResult& answer, const char* listName,
                                       const Json::Value& list, int failureCode)
{
    if (!read)
    {
        m_api.Answer(*this, header, failureCode);
        return;
    }
    Json::Value reply = BuildResponse(m_api.answerId, header.correlationId, kRobotResultDone, answer.result,
                                      answer.message);
    // The list is set after BuildResponse, under "response", so it sits beside whatever members
    // that builder put there.
    reply["response"][listName] = list;
    m_api.Publish(*this, kRobotResultDone, reply);
}
