#pragma once

#include <string>

#include <json/value.h>

#include "core/KemvarAgentTask.h"
#include "robot/RobotMessage.h"
#include "tasks/robot/RobotApi.h"

struct HwnResult;

// A robot request served through one HWN call, the steps every such task
// takes the same way: a request on the task's topic is taken on while the task
// is idle (or refused with "-2"), HWN is asked (or the robot hears "-1" when
// no poster is free), and the first HWN answer while the task waits goes back
// to the robot. What differs between the tasks is their API, the members they
// add to HWN's request and how they read HWN's answer.
class CRobotRequestTask : public CKemvarAgentTask
{
public:
    void OnMqttMessage(const std::string& topic, const Json::Value& message) final;
    void OnHttpResponse(const Json::Value& response) final;

    RobotRequestHeader header;

protected:
    CRobotRequestTask(CKemvarAgent* agent, std::string name, const RobotApi& api);

    // Adds the task's own members to HWN's request (the common ones and
    // "_API_NAME" are there), keeping what it needs of the robot's request.
    virtual void AddHwnMembers(const Json::Value& message, Json::Value& request) = 0;
    // Answers the robot from HWN's answer; by default with HWN's verdict as it is.
    virtual void AnswerRobot(const Json::Value& response);

    // Answers "0" with HWN's "RESULT" and "MESSAGE" and `list` as the
    // response's member `listName` when HWN's answer was `read`; otherwise
    // answers `failureCode`.
    void AnswerWithList(bool read, const HwnResult& answer, const char* listName, const Json::Value& list,
                        int failureCode);

    const RobotApi& m_api;
};

// A robot request whose parameters go to HWN unchanged: `Task` lists them,
// with the fields that keep them, in its `kParameters`.
template <class Task>
class CRelayRobotTask : public CRobotRequestTask
{
protected:
    using CRobotRequestTask::CRobotRequestTask;

    void AddHwnMembers(const Json::Value& message, Json::Value& request) override
    {
        RelayParameters(static_cast<Task&>(*this), Task::kParameters, message, request);
    }
};
