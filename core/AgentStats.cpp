/*
 * Records the agent's link, registration and task events in the public counters of CAgentStats,
 * stamping them with wall-clock milliseconds for display and steady-clock microseconds for robot
 * round trips. For each robot request the calls must come in order: RobotMessageReceived stores
 * the arrival time in one shared field, RobotRequestAccepted copies it into the task, and
 * RobotAnswered turns it into a round-trip sample.
 */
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
    const std::int64_t now = UnixNowMs();
    // The since-time moves only when the state changes, or on the first report while it is still
    // 0, so repeated reports keep the original time.
    if (connected != mqtt.connected || mqtt.stateSinceUnixMs == 0)
        mqtt.stateSinceUnixMs = now;
    mqtt.connected = connected;
    if (!error.empty())
    {
        mqtt.lastError = error;
        mqtt.lastErrorUnixMs = now;
    }
}

void CAgentStats::SetRegistrationResult(bool confirmed, const std::string& result)
{
    registration.lastResult = result;
    registration.lastFailed = !confirmed;
    registration.lastResultUnixMs = UnixNowMs();
    if (confirmed)
        registration.confirmedUnixMs = registration.lastResultUnixMs;
}

void CAgentStats::PatientCallUnmapped(const std::string& posCode)
{
    ++unmapped.calls;
    unmapped.lastCode = posCode;
    unmapped.lastUnixMs = UnixNowMs();
}

std::int64_t CAgentStats::NowUnixMs()
{
    return UnixNowMs();
}

void CAgentStats::SetMqttRefusal(const std::string& reason, const std::string& text)
{
    mqtt.refusalReason = reason;
    mqtt.refusal = text;
    if (!text.empty())
    {
        mqtt.lastError = text;
        mqtt.lastErrorUnixMs = UnixNowMs();
    }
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
    // Microseconds divided by 1000 give milliseconds: taken at 5000 us and answered at 5750 us
    // adds 0.75. Clearing the start means a second answer adds no sample.
    robotRoundTrip.Add(static_cast<double>(SteadyNowUs() - task.servingSinceUs) / 1000.0);
    task.servingSinceUs = 0;
}
