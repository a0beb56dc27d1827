#include "core/AgentStats.h"

#include <cctype>
#include <chrono>

#include "core/JsonText.h"

namespace
{
const std::string kRequestTopicPrefix = "server/";
const std::string kAnswerTopicPrefix = "client/";
constexpr std::size_t kMaxWaitingRequests = 1000;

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

std::string ApiOf(const std::string& topic, const std::string& prefix)
{
    return topic.compare(0, prefix.size(), prefix) == 0 ? topic.substr(prefix.size()) : std::string();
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

std::string CAgentStats::TaskNameForApi(const std::string& api)
{
    if (api.empty())
        return {};
    std::string name = "Res" + api;
    name[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[3])));
    return name;
}

void CAgentStats::BeginRobotRequest(const std::string& topic, const Json::Value& message, bool ownerIdle)
{
    ++mqtt.messagesIn;
    m_inRequest = true;
    m_current = Pending{ApiOf(topic, kRequestTopicPrefix), ownerIdle, false};
    if (m_current.api.empty() || !message.isObject() || !message.isMember("correlationId"))
        return;
    std::string correlationId;
    if (!ReadJsonText(message["correlationId"], correlationId))
        return;
    if (m_waiting.size() >= kMaxWaitingRequests)
        m_waiting.erase(m_waiting.begin());
    m_waiting[m_current.api + "\n" + correlationId] = SteadyNowUs();
}

void CAgentStats::EndRobotRequest()
{
    if (m_inRequest && !m_current.api.empty() && !m_current.refused && m_current.ownerIdle)
    {
        const std::string task = TaskNameForApi(m_current.api);
        if (m_tasks.count(task))
            ++m_tasks[task].accepted;
    }
    m_inRequest = false;
}

void CAgentStats::RobotMessagePublished(const std::string& topic, const Json::Value& message)
{
    ++mqtt.messagesOut;
    const std::string api = ApiOf(topic, kAnswerTopicPrefix);
    if (api.empty() || !message.isObject() || !message.isMember("resultCode"))
        return; // notices carry no result
    Task& task = m_tasks[TaskNameForApi(api)];
    const std::string resultCode = JsonMemberText(message, "resultCode");
    ++task.answeredByResult[resultCode];

    if (!message.isMember("correlationId"))
    {
        // A refusal: busy when the owner was already serving a request, else an incomplete header.
        const bool ownersRequest = m_inRequest && m_current.api == api;
        if (ownersRequest)
            m_current.refused = true;
        if (ownersRequest && !m_current.ownerIdle)
            ++task.refusedBusy;
        else
            ++task.refusedIncomplete;
        return;
    }
    const auto waiting = m_waiting.find(api + "\n" + JsonMemberText(message, "correlationId"));
    if (waiting == m_waiting.end())
        return;
    robotRoundTrip.Add(static_cast<double>(SteadyNowUs() - waiting->second) / 1000.0);
    m_waiting.erase(waiting);
}
