#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "core/AgentStats.h"
#include "core/TaskTimeLimits.h"

class CHwnTcpMsgSocket;
class CKemvarAgent;

// Base of the ten business flows. The agent offers every event to every task
// in list order; each handler first asks "is this mine, and can I take it now?"
// and returns at once otherwise. Tasks never call each other.
class CKemvarAgentTask
{
public:
    CKemvarAgentTask(CKemvarAgent* agent, std::string name);
    virtual ~CKemvarAgentTask() = default;

    CKemvarAgentTask(const CKemvarAgentTask&) = delete;
    CKemvarAgentTask& operator=(const CKemvarAgentTask&) = delete;

    // Starts a flow the agent initiates itself (the tick's registration, menu commands).
    virtual void Fire();
    // Back to idle: state and deadline 0, then "state: 0" in the task's log.
    virtual void Reset();
    // A parsed HWN HTTP answer; nothing in it says which request it answers.
    virtual void OnHttpResponse(const Json::Value& response);
    // A parsed HWN TCP frame; `socket` is valid only during the call.
    virtual void OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message);
    // A parsed robot message on `topic`.
    virtual void OnMqttMessage(const std::string& topic, const Json::Value& message);
    // The tick found the deadline passed (after logging "timeout").
    virtual void OnTimeout();

    // "task : text" in the general log and `text` in the task's own log; no state change.
    void ReportError(const std::string& text);

    // This task's counters, for it to report what it does where it does it.
    CAgentStats::Task& Counters();

    CKemvarAgent* const agent;
    const std::string name;
    int state = 0;
    std::int64_t deadline = 0; // monotonic milliseconds; 0 = none
    // The journal's trace of the event that started the current step, so its
    // timeout or reset is recorded in the same chain.
    std::string traceId;

protected:
    // Moves to the next step: state + 1, deadline = now + limit, and the state line.
    void Advance(std::chrono::milliseconds limit);
    void LogState();
    void TaskLog(const std::string& text);
};

