#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "robot/RobotMessage.h"

class CKemvarAgent;
class CKemvarAgentTask;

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

    // Takes a request on for `task` when it is idle and the header reads;
    // otherwise answers "-2" without a correlation id (the request being
    // served keeps its own). Counts which of the three it was.
    bool Accept(CKemvarAgentTask& task, const Json::Value& message, RobotRequestHeader& header) const;
    // The same for a task that is never busy: every request is served at once.
    bool AcceptAlways(CKemvarAgentTask& task, const Json::Value& message, RobotRequestHeader& header) const;

    // The HWN request: the common members of a hospital-side caller and "_API_NAME".
    Json::Value NewHwnRequest(CKemvarAgent& agent) const;

    // Hands the HWN request to a poster; when none takes it, answers "-1".
    // True when the call is under way.
    bool Submit(CKemvarAgentTask& task, const RobotRequestHeader& header, const Json::Value& request) const;

    // Publishes an answer to the request `task` serves, carrying its
    // correlation id, and counts it with its result code.
    void Answer(CKemvarAgentTask& task, const RobotRequestHeader& header, int resultCode,
                const std::string& result = {}, const std::string& message = {}) const;
    // Publishes an answer built by the task (`answer` carries `resultCode`).
    void Publish(CKemvarAgentTask& task, int resultCode, const Json::Value& answer) const;

    // Passes HWN's verdict on as it is, refusals included: "0" with its
    // "RESULT" and "MESSAGE"; only an answer without a readable "RESULT" is "-1".
    void AnswerWithHwnResult(CKemvarAgentTask& task, const RobotRequestHeader& header,
                             const Json::Value& response) const;

private:
    void Refuse(CKemvarAgentTask& task) const;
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

// One member of a list HWN answers with (patients, reservations): its name in
// HWN's element and in the robot's item, and where a record keeps it.
template <typename Record>
struct ListMember
{
    const char* hwnName;
    const char* robotName;
    std::string Record::*field;
};

// The records of an answer whose "RESULT" is `result`: none for "EMPTY", the
// "DATA" array read element by element for "OK". False, leaving `records` as
// it was, for any other result or when an element cannot be read whole (every
// member a string): a list with a hole in it would mislead the robot.
template <typename Record, std::size_t N>
bool ReadHwnList(const Json::Value& answer, const std::string& result, const ListMember<Record> (&members)[N],
                 std::vector<Record>& records)
{
    if (result == "EMPTY")
        return true;
    if (result != "OK")
        return false;
    const Json::Value& data = answer["DATA"];
    if (!data.isArray())
        return false;
    std::vector<Record> read;
    for (const Json::Value& element : data)
    {
        if (!element.isObject())
            return false;
        Record record;
        for (const ListMember<Record>& member : members)
        {
            const Json::Value& value = element[member.hwnName];
            if (!value.isString())
                return false;
            record.*member.field = value.asString();
        }
        read.push_back(std::move(record));
    }
    records = std::move(read);
    return true;
}

// The robot's list of `records`, one object a record with the robot's names.
template <typename Record, std::size_t N>
Json::Value RobotList(const std::vector<Record>& records, const ListMember<Record> (&members)[N])
{
    Json::Value list(Json::arrayValue);
    for (const Record& record : records)
    {
        Json::Value item(Json::objectValue);
        for (const ListMember<Record>& member : members)
            item[member.robotName] = record.*member.field;
        list.append(item);
    }
    return list;
}
