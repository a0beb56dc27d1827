#include "core/AgentStats.h"

#include <chrono>

namespace
{
std::int64_t UnixNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Round trips are sub-millisecond on a local broker: measure them in microseconds.
std::int64_t SteadyNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}

void CAgentStats::SetMqttState(bool connected, const std::string& error)
{
    if (connected != mqtt.connected || mqtt.stateSinceUnixMs == 0)
        mqtt.stateSinceUnixMs = UnixNowMs();
    mqtt.connected = connected;
    if (!error.empty())
        mqtt.lastError = error;
}

void CAgentStats::SetMqttRefusal(const std::string& reason, const std::string& text)
{
    mqtt.refusalReason = reason;
    mqtt.refusal = text;
    if (!text.empty())
        mqtt.lastError = text;
}

void CAgentStats::RobotMessageReceived()
{
    ++mqtt.messagesIn;
    m_lastRequestReceivedUs = SteadyNowUs();
}

void CAgentStats::RobotMessagePublished()
{
    ++mqtt.messagesOut;
}

void CAgentStats::RobotRequestAccepted(Task& task)
{
    ++task.accepted;
    task.servingSinceUs = m_lastRequestReceivedUs;
}

void CAgentStats::RobotAnswered(Task& task, int resultCode, bool endsServedRequest)
{
    ++task.answeredByResult[std::to_string(resultCode)];
    if (!endsServedRequest || task.servingSinceUs == 0)
        return;
    robotRoundTrip.Add(static_cast<double>(SteadyNowUs() - task.servingSinceUs) / 1000.0);
    task.servingSinceUs = 0;
}
