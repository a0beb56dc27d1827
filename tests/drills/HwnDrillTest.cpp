// Fault drills against the HWN simulator: HWN down, slow past the task's
// deadline, cutting its answer short, answering with an error status or
// holding the call. Each call must end (a timeout or a reset), no poster may
// stay taken by it longer than its transfer, and the next request must be
// served as if nothing had happened. The robot is played by the agent's own
// broadcast; its answers are read from the robot link's publish observer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QTimer>

#include "core/Clock.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
const char* const kTask = "ResCheckPatient";

// An agent whose robot link publishes into a list instead of a broker.
class CDrillAgent final
{
public:
    explicit CDrillAgent(const std::string& hwnUrl)
    {
        host.settings["RobotMqttService/port"] = "1"; // no broker: answers are observed, not sent
        host.settings["HwnTcpService/port"] = "0";
        host.settings["HwnHttpService/host"] = hwnUrl;
        agent.SetClock([this] { return SteadyClockNowMs() + clockOffset; });
        agent.Initialize();
        agent.serviceStarted = true; // no registration here
        agent.mqttService.SetPublishObserver([this](const std::string& topic, const std::string& text) {
            Json::Value answer;
            if (topic == "client/checkPatient" && ParseJson(text, answer))
                answers.push_back(answer);
        });
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
        ticker.start(30);
    }

    ~CDrillAgent()
    {
        ticker.stop();
        agent.Shutdown();
    }

    void Ask(const std::string& correlationId)
    {
        Json::Value request;
        request["id"] = "request/checkPatient";
        request["version"] = "1";
        request["timestamp"] = "2026-01-02 03:04:05";
        request["correlationId"] = correlationId;
        request["request"]["patId"] = "11122233";
        agent.BroadcastMqttMessage("server/checkPatient", request);
    }

    CKemvarAgentTask* Task() const
    {
        for (const auto& task : agent.tasks)
            if (task->name == kTask)
                return task.get();
        return nullptr;
    }

    int BusyPosters() const
    {
        int busy = 0;
        for (const CHwnHttpPost& poster : agent.httpService.posters)
            busy += poster.busy;
        return busy;
    }

    bool Answered(const std::string& correlationId) const
    {
        for (const Json::Value& answer : answers)
            if (JsonMemberText(answer, "correlationId") == correlationId)
                return true;
        return false;
    }

    bool HasLineStarting(const std::string& list, const std::string& start) const
    {
        for (const std::string& line : host.LinesOf(list))
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    }

    CRecordingHost host;
    CKemvarAgent agent{&host};
    QTimer ticker;
    std::int64_t clockOffset = 0;
    std::vector<Json::Value> answers;
};
}

TEST(HwnDrill, AfterEachHwnFailureTheCallEndsThePostersAreFreeAndTheNextRequestIsServed)
{
    CHwnSimulator hwn;
    ASSERT_TRUE(hwn.Start()) << hwn.Output();
    setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
    CDrillAgent drill(hwn.ApiUrl());

    struct Case
    {
        const char* reason;
        Json::Value behaviour;
        bool pastDeadline;        // the task gives up at its deadline
        const char* outcomeLine;  // the HwnHttp line that ends the transfer
        int postersStillBusy;     // held by a transfer that has not ended
    };
    Json::Value slow;
    slow["delay_ms"] = 1500;
    Json::Value cut;
    cut["close_mid_answer"] = true;
    Json::Value unavailable;
    unavailable["status"] = 503;
    Json::Value held;
    held["no_answer"] = true;
    const Case cases[] = {
        {"slower than the deadline: the late answer finds the task idle", slow, true, "response : ", 0},
        {"cut mid-answer: every task is reset", cut, false, "response fail : ", 0},
        {"503 without a body: the task waits for its deadline", unavailable, true, "response : ", 0},
        {"held without an answer: its poster stays with the transfer", held, true, nullptr, 1},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(hwn.SetBehaviour(c.behaviour));
        ASSERT_TRUE(hwn.ClearRequests());
        drill.host.Clear();
        const std::string failing = std::to_string(++number);
        drill.Ask(failing);
        ASSERT_EQ(drill.Task()->state, 1);
        std::vector<CHwnSimulator::Request> received;
        ASSERT_TRUE(hwn.WaitForRequests(1, received)) << hwn.Output();

        if (c.pastDeadline)
        {
            drill.clockOffset += kStepTimeLimit.count() + 1000;
            ASSERT_TRUE(WaitUntil([&] { return drill.Task()->state == 0; }));
            EXPECT_TRUE(drill.host.HasLine(kTask, "timeout"));
        }
        if (c.outcomeLine)
        {
            ASSERT_TRUE(WaitUntil([&] { return drill.HasLineStarting("HwnHttp", c.outcomeLine); }, 15s));
        }
        ASSERT_TRUE(WaitUntil([&] { return drill.BusyPosters() == c.postersStillBusy; }, 15s));
        SpinFor(200ms);
        EXPECT_EQ(drill.Task()->state, 0);
        EXPECT_FALSE(drill.Answered(failing)) << "a call that failed answers nobody";

        // HWN is well again: the very next request is served in full.
        ASSERT_TRUE(hwn.SetBehaviour(Json::Value(Json::objectValue)));
        const std::string next = std::to_string(++number);
        drill.Ask(next);
        ASSERT_TRUE(WaitUntil([&] { return drill.Answered(next); }, 15s)) << hwn.Output();
        EXPECT_EQ(JsonMemberText(drill.answers.back(), "resultCode"), "0");
        EXPECT_EQ(drill.BusyPosters(), c.postersStillBusy);
    }
}

TEST(HwnDrill, HwnDownFailsEveryCallAtOnceAndHoldsNothing)
{
    // A loopback port nothing listens on: every connection is refused.
    CDrillAgent drill("https://127.0.0.1:1/api/v1");
    for (int i = 1; i <= 5; ++i)
    {
        SCOPED_TRACE(i);
        drill.host.Clear();
        drill.Ask("down-" + std::to_string(i));
        ASSERT_TRUE(WaitUntil([&] { return drill.HasLineStarting("HwnHttp", "response fail : "); }, 15s));
        ASSERT_TRUE(WaitUntil([&] { return drill.BusyPosters() == 0; }));
        for (const auto& task : drill.agent.tasks)
            EXPECT_EQ(task->state, 0) << task->name;
    }
    EXPECT_TRUE(drill.answers.empty());
}
