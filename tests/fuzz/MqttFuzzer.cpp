// Fuzzes what the robot sends: MQTT payloads on the "server/..." topics reach
// an initialized agent through libmosquitto and the robot service, played by
// an in-process broker end, and from there every task.
//
// Input: records separated by a 0xFF byte (which UTF-8 never holds). A record
// is a topic, a line break and the payload; the record "@tick" steps the
// agent's clock past every task deadline and ticks once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <mosquitto.h>

#include <QCoreApplication>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tests/fuzz/FakeMqttBroker.h"
#include "tests/fuzz/FuzzAgent.h"
#include "tests/fuzz/FuzzCheck.h"

namespace
{
constexpr char kRecordSeparator = '\xFF';
const char* const kTickRecord = "@tick";
constexpr std::size_t kMaxTopicBytes = 200;
constexpr std::chrono::seconds kDeliveryLimit{5};

CFakeMqttBroker* g_broker = nullptr;
CFuzzAgent* g_agent = nullptr;

// A topic a broker could deliver on the agent's subscription "server/#";
// anything else would never arrive (a broker refuses to take it, and the
// client drops a connection that delivers it).
bool IsDeliverableTopic(std::string_view topic)
{
    return topic.size() > 7 && topic.size() <= kMaxTopicBytes && topic.substr(0, 7) == "server/" &&
           topic.find_first_of("+#") == std::string_view::npos &&
           mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

// Robot messages the agent has taken from the broker and handed to its tasks.
std::uint64_t MessagesHandled()
{
    return g_agent->agent.stats.mqtt.messagesIn;
}

// Ticks until the broker end has a connected, acknowledged client.
void EnsureConnected()
{
    const auto giveUp = std::chrono::steady_clock::now() + kDeliveryLimit;
    while (!g_broker->Serve() && std::chrono::steady_clock::now() < giveUp)
    {
        g_agent->StepClock(61 * 1000); // past the reconnect delay, should the link have dropped
        g_agent->TickOnce();
    }
    FUZZ_CHECK(g_broker->Serve(), "the agent does not connect to the broker end");
    for (int i = 0; i < 20; ++i)
        g_agent->TickOnce(); // CONNACK read, subscription sent
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    g_broker = new CFakeMqttBroker;
    FUZZ_CHECK(g_broker->Port() != 0, "cannot listen on loopback");
    g_agent = new CFuzzAgent(g_broker->Port());
    g_agent->agent.Initialize();
    EnsureConnected();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    EnsureConnected();
    g_agent->StartInput();

    std::size_t sent = 0;
    const std::uint64_t before = MessagesHandled();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty())
    {
        const std::size_t end = input.find(kRecordSeparator);
        const std::string_view record = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

        const std::size_t lineEnd = record.find('\n');
        const std::string_view topic = record.substr(0, lineEnd);
        if (topic == kTickRecord)
        {
            g_agent->StepClock(kStepTimeLimit.count() + 1000);
            g_agent->TickOnce();
            continue;
        }
        if (lineEnd == std::string_view::npos || !IsDeliverableTopic(topic))
            continue;
        FUZZ_CHECK(g_broker->Publish(std::string(topic), std::string(record.substr(lineEnd + 1))),
                   "the agent stopped reading from the broker");
        ++sent;
        // Each message is handled before the next arrives, as a robot waits
        // for its answers; the broker end keeps reading the agent's answers.
        const auto giveUp = std::chrono::steady_clock::now() + kDeliveryLimit;
        while (MessagesHandled() < before + sent && std::chrono::steady_clock::now() < giveUp)
        {
            g_broker->Serve();
            g_agent->TickOnce();
        }
        FUZZ_CHECK(MessagesHandled() == before + sent, "a delivered message was never handled");
    }
    g_broker->Serve();
    return 0;
}
