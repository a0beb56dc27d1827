#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

#include "robot/RobotMessage.h"

class CKemvarAgent;

// Result codes of the robot's answers.
inline constexpr int kRobotResultDone = 0;
inline constexpr int kRobotResultFailed = -1;
inline constexpr int kRobotResultRefused = -2;

// One robot API as a task serves it: its topics, its answer's "id" and the
// HWN call behind it, with the steps every robot task takes the same way.
struct RobotApi
{
    const char* requestTopic; // "server/<api>"
    const char* answerTopic;  // "client/<api>"
    const char* answerId;     // "response/<api>"
    const char* hwnApiName;   // "_API_NAME" of the HWN call; nullptr when there is none

    // Takes a request on for an idle task whose header reads; otherwise answers
    // "-2" without a correlation id (the request being served keeps its own).
    bool Accept(CKemvarAgent& agent, int state, const Json::Value& message, RobotRequestHeader& header) const;

    // The HWN request: the common members of a hospital-side caller and "_API_NAME".
    Json::Value NewHwnRequest(CKemvarAgent& agent) const;

    // Hands the HWN request to a poster; when none takes it, answers "-1".
    // True when the call is under way.
    bool Submit(CKemvarAgent& agent, const RobotRequestHeader& header, const Json::Value& request) const;

    // Publishes an answer carrying the request's correlation id.
    void Answer(CKemvarAgent& agent, const RobotRequestHeader& header, int resultCode, const std::string& result = {},
                const std::string& message = {}) const;
    void Publish(CKemvarAgent& agent, const Json::Value& answer) const;

    // Passes HWN's verdict on as it is, refusals included: "0" with its
    // "RESULT" and "MESSAGE"; only an answer without a readable "RESULT" is "-1".
    void AnswerWithHwnResult(CKemvarAgent& agent, const RobotRequestHeader& header, const Json::Value& response) const;
};

// A robot parameter that goes to HWN unchanged: its name on each side and the
// task field that keeps it while the request is served.
template <typename Task>
struct RelayedParameter
{
    const char* robotName;
    const char* hwnName;
    std::string Task::*field;
};

// Keeps the request's parameters in the task's fields and copies them into
// HWN's request.
template <typename Task, std::size_t N>
void RelayParameters(Task& task, const RelayedParameter<Task> (&parameters)[N], const Json::Value& message,
                     Json::Value& request)
{
    for (const RelayedParameter<Task>& parameter : parameters)
    {
        task.*parameter.field = RequestParameterText(message, parameter.robotName);
        request[parameter.hwnName] = task.*parameter.field;
    }
}
