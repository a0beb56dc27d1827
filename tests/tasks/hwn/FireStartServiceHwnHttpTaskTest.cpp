/*
 * Exercises the start-service registration task with a connected HWN peer. A tick or Fire()
 * submits the RBT_StartService HTTP call, which lands in `submitted`, and puts the task in state
 * 1. The RBT_GetRobotAgentInfo frame that the peer pushes moves the task to state 2. Answer() then
 * broadcasts the HTTP response that returns it to state 0. Tests move the clock through `now` and
 * free or fill the posters to decide whether a submission can be handed over. They then check the
 * task's state and deadline, its log lines, the agent's registration statistics and the frames HWN
 * receives.
 */
#include "tests/tasks/hwn/HwnTaskHarness.h"

#include "hwn/http/AsyncHttpPost.h"

#include "tasks/hwn/FireStartServiceHwnHttpTask.h"

using namespace std::chrono_literals;

namespace
{
// The frame HWN sends to check the advertised address. In state 1 it moves the task on to state 2;
// in any other state it draws the refusal.
const char* const kQuery = R"({"_API_NAME":"RBT_GetRobotAgentInfo"})";

class FireStartServiceTest : public HwnTaskHarness
{
protected:
    FireStartServiceTest()
    {
        host.settings["HwnTcpService/outerIp"] = "10.0.0.5";
        host.settings["HwnTcpService/outerPort"] = "6000";
        task = Add<CFireStartServiceHwnHttpTask>();
        agent.startServiceTask = task;
        ConnectHwn();
    }

    // Reply() already checks the four members and the timestamp. This adds the refusal's fixed
    // RESULT and MESSAGE, and a DATA array holding a single null.
    void ExpectRefusal(const std::string& frame)
    {
        const Json::Value reply = Reply(frame);
        EXPECT_EQ(reply["RESULT"], "ERROR");
        EXPECT_EQ(reply["MESSAGE"], "비정상적 접근 오류");
        EXPECT_EQ(reply["DATA"], PlainData());
    }

    CFireStartServiceHwnHttpTask* task = nullptr;
};
}

TEST_F(FireStartServiceTest, RegistersWhenHwnChecksTheAddressBeforeAnswering)
{
    // The tick fires the task; HWN connects to the advertised address, asks for
    // the agent's information, then answers the HTTP call.
    agent.Tick();
    ASSERT_EQ(submitted.size(), 1u);
    Json::Value expected = CommonMembers("RBT_StartService", "HWN");
    expected["AGT_ADDR"] = "10.0.0.5:6000";
    EXPECT_EQ(submitted[0], expected);
    // Firing gives HWN 60000 ms from `now` to check the address, so with now = 5000 the deadline
    // is 65000.
    EXPECT_EQ(task->state, 1);
    EXPECT_EQ(task->deadline, now + 60000);

    Push(kQuery);
    ASSERT_TRUE(hwn.WaitFrames(1));
    const Json::Value reply = Reply(hwn.frames[0]);
    EXPECT_EQ(reply["RESULT"], "OK");
    EXPECT_EQ(reply["MESSAGE"], "");
    EXPECT_EQ(reply["DATA"], Parsed(R"([{"AGT_INFO":""}])"));
    // The query restarts the clock with a 30 s deadline for the HTTP answer, counted from the same
    // `now`.
    EXPECT_EQ(task->state, 2);
    EXPECT_EQ(task->deadline, now + 30000);

    // Whatever HWN's result says, an answer with "RESULT" completes the registration.
    EXPECT_EQ(agent.stats.registration.lastResult, "") << "nothing came of the attempt yet";
    Answer(R"({"RESULT":"ERROR","MESSAGE":"no"})");
    EXPECT_TRUE(agent.serviceStarted);
    EXPECT_EQ(agent.stats.registration.attempts, 1u);
    EXPECT_EQ(agent.stats.registration.lastResult, "RESULT ERROR");
    EXPECT_FALSE(agent.stats.registration.lastFailed);
    EXPECT_GT(agent.stats.registration.confirmedUnixMs, 0);
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(task->deadline, 0);
    // Each state change writes one "state: N" line to the task's log, giving three lines for a
    // full registration.
    EXPECT_EQ(host.LinesOf("FireStartService"), (std::vector<std::string>{"state: 1", "state: 2", "state: 0"}));

    // Registered: later ticks leave the task alone.
    FreePosters();
    // An hour on, with posters free, the tick still submits nothing because serviceStarted is set.
    now += 3600 * 1000;
    agent.Tick();
    EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(FireStartServiceTest, HandlesEventsInTheWrongOrder)
{
    struct Case
    {
        const char* why;
        // stateBefore is rebuilt in the loop: Fire() reaches 1, and Fire() followed by the query
        // reaches 2.
        int stateBefore;               // reached through Fire and the query
        std::string event;             // "query", "answer:<json>", "fire"
        int stateAfter;
        bool refused;                  // HWN got the refusal
        std::vector<std::string> taskLog; // lines written by the event
        bool invalidStateLine;         // "error : invalid state" in the general log
        // lastFailed is expected exactly when this is non-empty, so leaving it at "" also asserts
        // the attempt was not marked as failed.
        const char* result = "";       // what the host is told the attempt came to ("" = no change)
    };
    // The event prefix picks the action: "answer:" is 7 characters and "frame:" is 6, matching the
    // substr offsets below.
    const std::vector<Case> cases = {
        {"a query while idle is refused", 0, "query", 0, true, {"state: 0"}, false},
        {"a second query is refused and abandons the registration", 2, "query", 0, true, {"state: 0"}, false,
         "HWN checked the agent's address out of turn"},
        {"an HTTP answer before the query is an error", 1, "answer:{\"RESULT\":\"OK\"}", 0, false, {"state: 0"},
         true, "HWN answered without checking the agent's address"},
        {"an answer without RESULT registers nothing", 2, "answer:{}", 0, false, {"state: 0"}, false,
         "HWN's answer has no RESULT"},
        {"an unreadable RESULT registers nothing", 2, "answer:{\"RESULT\":[\"OK\"]}", 0, false, {"state: 0"},
         false, "HWN's answer has no RESULT"},
        {"an answer while idle is not ours", 0, "answer:{\"RESULT\":\"OK\"}", 0, false, {}, false},
        {"firing while waiting does nothing", 1, "fire", 1, false, {}, false},
        {"other APIs are not ours", 1, "frame:{\"_API_NAME\":\"RBT_GetRobotAgentInfoX\"}", 1, false, {}, false},
        {"a frame that is not an object is not ours", 1, "frame:[\"RBT_GetRobotAgentInfo\"]", 1, false, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        // Reset and FreePosters return the task to idle and let Fire() hand over its call. The
        // reply to the setup query is discarded so that only frames caused by the event are
        // checked.
        task->Reset();
        FreePosters();
        if (c.stateBefore >= 1)
            task->Fire();
        hwn.frames.clear();
        if (c.stateBefore >= 2)
        {
            Push(kQuery);
            ASSERT_TRUE(hwn.WaitFrames(1));
            hwn.frames.clear();
        }
        ASSERT_EQ(task->state, c.stateBefore);
        // The host log, the submission count and the registration statistics are cleared or
        // recorded here, so the checks see only what the event itself did.
        host.Clear();
        const std::size_t submissions = submitted.size();
        agent.stats.registration = CAgentStats::Registration();

        if (c.event == "query")
            Push(kQuery);
        else if (c.event == "fire")
            task->Fire();
        else if (c.event.rfind("answer:", 0) == 0)
            Answer(c.event.substr(7));
        else
            Push(c.event.substr(6));

        EXPECT_EQ(task->state, c.stateAfter);
        EXPECT_FALSE(agent.serviceStarted);
        EXPECT_EQ(submitted.size(), submissions);
        EXPECT_EQ(host.LinesOf("FireStartService"), c.taskLog);
        EXPECT_EQ(host.HasLine("General", "error : invalid state"), c.invalidStateLine);
        EXPECT_EQ(agent.stats.registration.lastResult, c.result);
        EXPECT_EQ(agent.stats.registration.lastFailed, *c.result != '\0');
        EXPECT_EQ(agent.stats.registration.confirmedUnixMs, 0);
        if (c.refused)
        {
            ASSERT_TRUE(hwn.WaitFrames(1));
            ExpectRefusal(hwn.frames[0]);
        }
        else
        {
            // When no refusal is expected, waiting 20 ms and pumping the peer gives a stray frame
            // the chance to show up before the emptiness check.
            SpinFor(20ms);
            hwn.Pump();
            EXPECT_TRUE(hwn.frames.empty());
        }
    }
}

TEST_F(FireStartServiceTest, RetriesAfterAFailedSubmissionOrATimeout)
{
    // This sets a 90 s retry interval. With every poster busy, the first submission cannot be
    // handed over, so the task logs "http error" and stays at 0.
    host.settings["startService/reconnect"] = "90";
    FillPosters();
    agent.Tick();
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(host.LinesOf("FireStartService"), (std::vector<std::string>{"http error"}));
    EXPECT_TRUE(host.HasLine("General", "task : http error"));
    EXPECT_EQ(agent.stats.registration.lastResult, "the call could not be handed to HWN (all calls busy)");
    EXPECT_TRUE(agent.stats.registration.lastFailed);

    FreePosters();
    // At 89 s the tick must not fire again. One more second reaches the 90 s interval and the tick
    // submits.
    now += 89 * 1000;
    agent.Tick();
    EXPECT_TRUE(submitted.empty()) << "fired again before the interval";
    now += 1000;
    agent.Tick();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(task->state, 1);

    // HWN never asks: the first step times out after 60 s and the tick tries again.
    now += 60 * 1000;
    agent.Tick();
    EXPECT_EQ(task->state, 0);
    EXPECT_TRUE(host.HasLine("FireStartService", "timeout"));
    EXPECT_EQ(agent.stats.registration.lastResult, "HWN did not check the agent's address in time");
    EXPECT_EQ(agent.stats.registration.attempts, 2u);
    FreePosters();
    // Now is 90 s past the second firing (60 s plus 30 s), and the tick submits a third time.
    now += 30 * 1000;
    agent.Tick();
    EXPECT_EQ(submitted.size(), 2u);
    EXPECT_FALSE(agent.serviceStarted);
}

TEST_F(FireStartServiceTest, RegistersOnAReadableResultWhateverTheMessageHolds)
{
    // Only "RESULT" decides; a "MESSAGE" that is an object or an array once
    // kept the agent registering forever.
    const char* const answers[] = {
        R"({"RESULT":"OK","MESSAGE":{}})",
        R"({"RESULT":"OK","MESSAGE":{"TEXT":"registered"}})",
        R"({"RESULT":"ERROR","MESSAGE":["a","b"]})",
        R"({"RESULT":"OK"})",
        R"({"RESULT":0,"MESSAGE":null})",
    };
    for (const char* answer : answers)
    {
        SCOPED_TRACE(answer);
        // Clearing serviceStarted makes each answer prove again that it registers the agent.
        agent.serviceStarted = false;
        task->Reset();
        FreePosters();
        task->Fire();
        Push(kQuery);
        ASSERT_EQ(task->state, 2);
        Answer(answer);
        EXPECT_TRUE(agent.serviceStarted);
        EXPECT_EQ(task->state, 0);
    }
}

TEST_F(FireStartServiceTest, ThePosterNeverCutsTheCallWhileTheTaskWaitsForItsAnswer)
{
    // HWN may query at the last moment of the first step and answer at the
    // last moment of the second: the HTTP call posted at the start must still
    // be running then. A 65 s transfer limit once cut registrations that HWN
    // answered at 70 s.
    const std::int64_t posted = now;
    task->Fire();
    ASSERT_EQ(task->state, 1);
    // The query arrives 1 ms before the first deadline, which the task still accepts.
    now = task->deadline - 1;
    Push(kQuery);
    ASSERT_EQ(task->state, 2);
    // With posted = 5000, the first deadline is 65000 and the query lands at 64999. The second
    // deadline is then 94999, so the last accepted answer is at 94998. The transfer limit must
    // therefore exceed 89998 ms.
    const std::int64_t lastAcceptedAnswer = task->deadline - 1;
    EXPECT_GT(CAsyncHttpPost::TransferTimeLimit().count(), lastAcceptedAnswer - posted);

    now = lastAcceptedAnswer;
    // A tick at the last accepted moment must not count as a timeout.
    agent.Tick();
    ASSERT_EQ(task->state, 2) << "the answer is still taken at this point";
    Answer(R"({"RESULT":"OK"})");
    EXPECT_TRUE(agent.serviceStarted);
}
