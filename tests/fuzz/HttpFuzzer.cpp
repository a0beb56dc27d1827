// Fuzzes HWN's HTTPS answer bodies: a task is first put into its waiting
// state by the request that starts its flow (a robot request, the
// registration, the test call or the position list), then the fuzzed body
// comes back through the poster's completion, the HWN HTTP service (log,
// parse) and the broadcast to every task.
//
// Input: one byte choosing the flow, then bodies separated by a 0xFF byte
// (which UTF-8 never holds); each body is delivered in turn as the answer to
// the flow's call, so a second one plays a late or repeated answer. The real
// transfer goes to a loopback port that refuses; its failure arrives after
// the fuzzed answers, as a late completion would, and frees the poster.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"
#include "tests/fuzz/FuzzAgent.h"
#include "tests/fuzz/FuzzCheck.h"

namespace
{
constexpr char kBodySeparator = '\xFF';
constexpr std::chrono::seconds kSettleLimit{10};

CFuzzAgent* g_agent = nullptr;

Json::Value RobotRequest(const std::string& api, const Json::Value& parameters)
{
    Json::Value request;
    request["id"] = "request/" + api;
    request["version"] = "1";
    request["timestamp"] = "2026-01-02 03:04:05";
    request["correlationId"] = "fuzz";
    request["request"] = parameters;
    return request;
}

// Starts one of the flows that wait for HWN. The seeds in corpus/http pick
// theirs with their first byte (0 to 7, 7 for the last flow): a new flow
// gets the number 8 and the modulus grows with it, so that every seed keeps
// its flow.
void StartFlow(unsigned selector)
{
    CKemvarAgent& agent = g_agent->agent;
    Json::Value parameters(Json::objectValue);
    switch (selector % 8)
    {
    case 0:
        parameters["patId"] = "11122233";
        agent.BroadcastMqttMessage("server/checkPatient", RobotRequest("checkPatient", parameters));
        break;
    case 1:
        parameters["patId"] = "11122233";
        parameters["hpNo"] = "010-1112-2233";
        agent.BroadcastMqttMessage("server/getReservation", RobotRequest("getReservation", parameters));
        break;
    case 2:
        parameters["patId"] = "20240001";
        parameters["patNm"] = "이서연";
        agent.BroadcastMqttMessage("server/changePatientForTreatment",
                                   RobotRequest("changePatientForTreatment", parameters));
        break;
    case 3:
        parameters["patId"] = "11122234";
        parameters["trtYmd"] = "20260110";
        agent.BroadcastMqttMessage("server/addRetreatment", RobotRequest("addRetreatment", parameters));
        break;
    case 4:
        parameters["title"] = "알림";
        parameters["content"] = "진료실01";
        agent.BroadcastMqttMessage("server/sendMessage", RobotRequest("sendMessage", parameters));
        break;
    case 5:
        if (agent.startServiceTask && agent.startServiceTask->state == 0)
            agent.startServiceTask->Fire();
        break;
    case 6:
        if (agent.callPatientTask && agent.callPatientTask->state == 0)
            agent.callPatientTask->Fire();
        break;
    default:
        if (agent.treatmentPosTask && agent.treatmentPosTask->state == 0)
            agent.treatmentPosTask->Fire();
        break;
    }
}

bool PostersIdle()
{
    for (const CHwnHttpPost& poster : g_agent->agent.httpService.posters)
        if (poster.busy != 0)
            return false;
    return true;
}

// Lets every real transfer fail and come back, so each input starts with
// three idle posters.
void Settle()
{
    const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
    while (!PostersIdle() && std::chrono::steady_clock::now() < giveUp)
        g_agent->TickOnce();
    FUZZ_CHECK(PostersIdle(), "a poster stayed busy after its transfer failed");
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    g_agent = new CFuzzAgent(0);
    g_agent->agent.Initialize();
    g_agent->agent.serviceStarted = true; // the registration runs only when an input asks for it
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    g_agent->StartInput();
    g_agent->agent.serviceStarted = true;
    Settle();

    StartFlow(data[0]);
    // The flow's call went to the first idle poster; without one (the flow
    // refused to start) the bodies still take the service's path.
    CHwnHttpPost& poster = g_agent->agent.httpService.posters[0];
    std::string_view bodies(reinterpret_cast<const char*>(data + 1), size - 1);
    for (;;)
    {
        const std::size_t end = bodies.find(kBodySeparator);
        poster.response = std::string(bodies.substr(0, end));
        poster.OnComplete(0);
        if (end == std::string_view::npos)
            break;
        bodies.remove_prefix(end + 1);
    }

    // A deadline passes, then the real transfers come back failed.
    g_agent->StepClock(kStepTimeLimit.count() + 1000);
    g_agent->TickOnce();
    Settle();
    return 0;
}
