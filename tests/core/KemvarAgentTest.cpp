/*
 * Drives CKemvarAgent with a recording host and a clock that the tests move by hand. CJournalTask
 * appends every event it gets to one shared journal, so broadcasts, timeouts and registration
 * tries show up in order. The host records the settings read and the lines each list receives.
 * Tests cover deadlines, the registration retry interval, when the host must keep ticking, the
 * pos-to-poi lookup, member order, held lines and cutting of long texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "core/LogLine.h"
#include "tests/support/RecordingHost.h"

namespace
{
// A task that writes every event it receives into one shared journal.
class CJournalTask final : public CKemvarAgentTask
{
public:
    CJournalTask(CKemvarAgent* agent, std::string name, std::vector<std::string>& journal)
        : CKemvarAgentTask(agent, std::move(name))
        , m_journal(journal)
    {
    }

    void Fire() override
    {
        m_journal.push_back(name + " fire");
        // With busyAfterFire the task steps right after firing, so its state stays non-zero until
        // something resets it.
        if (busyAfterFire)
            Advance(kStepTimeLimit);
    }
    void OnHttpResponse(const Json::Value& response) override
    {
        m_journal.push_back(name + " http " + response["RESULT"].asString());
    }
    void OnMqttMessage(const std::string& topic, const Json::Value&) override
    {
        m_journal.push_back(name + " mqtt " + topic);
    }
    void OnTimeout() override
    {
        m_journal.push_back(name + " timeout");
        // Chaining to the base keeps its handling, and the timeout tests expect the task back at
        // state 0 with no deadline afterwards.
        CKemvarAgentTask::OnTimeout();
    }

    void Start(std::chrono::milliseconds limit) { Advance(limit); }

    bool busyAfterFire = false;

private:
    std::vector<std::string>& m_journal;
};

class KemvarAgentTest : public ::testing::Test
{
protected:
    KemvarAgentTest()
    {
        // The agent reads time only through this clock, so tests move time by changing now, which
        // starts at 1000 ms.
        agent.SetClock([this] { return now; });
    }

    CJournalTask* AddTask(const std::string& name)
    {
        // The agent owns the task through its list, and the raw pointer returned is valid only
        // while the entry stays in agent.tasks.
        agent.tasks.push_back(std::make_unique<CJournalTask>(&agent, name, journal));
        return static_cast<CJournalTask*>(agent.tasks.back().get());
    }

    std::int64_t now = 1000;
    std::vector<std::string> journal;
    // host is declared before agent, so it is built first and destroyed last, since the agent
    // keeps its address.
    CRecordingHost host;
    CKemvarAgent agent{&host};
};
}

TEST_F(KemvarAgentTest, BroadcastsReachEveryTaskInListOrder)
{
    AddTask("A");
    AddTask("B");
    AddTask("C");
    Json::Value answer;
    answer["RESULT"] = "OK";
    // Each broadcast visits the tasks in list order before the next one starts, so all three MQTT
    // entries come ahead of the HTTP ones.
    agent.BroadcastMqttMessage("server/x", Json::Value(Json::objectValue));
    agent.BroadcastHttpResponse(answer);
    EXPECT_EQ(journal, (std::vector<std::string>{"A mqtt server/x", "B mqtt server/x", "C mqtt server/x", "A http OK",
                                                 "B http OK", "C http OK"}));
}

TEST_F(KemvarAgentTest, HttpFailureWhileRegisteringIsTheRegistrationsResult)
{
    CJournalTask* registration = AddTask("FireStartService");
    agent.startServiceTask = registration;
    agent.stats.http.lastError = "Couldn't connect to server";
    // While the registration task is idle, a reset records no result. Only after Start has moved
    // it on does the reset turn the HTTP error into a failed registration result with a timestamp.
    agent.ResetAllTasks();
    EXPECT_EQ(agent.stats.registration.lastResult, "") << "an idle registration task had no attempt to fail";

    registration->Start(kStepTimeLimit);
    agent.ResetAllTasks();
    EXPECT_EQ(agent.stats.registration.lastResult, "the call to HWN failed: Couldn't connect to server");
    EXPECT_TRUE(agent.stats.registration.lastFailed);
    EXPECT_GT(agent.stats.registration.lastResultUnixMs, 0);
    agent.startServiceTask = nullptr;
}

TEST_F(KemvarAgentTest, HttpFailureResetsEveryTaskIdleOrNot)
{
    AddTask("A")->Start(kStepTimeLimit);
    AddTask("B");
    host.Clear();
    // B logs "state: 0" too, so the reset does not skip tasks that are already idle.
    agent.ResetAllTasks();
    EXPECT_EQ(host.LinesOf("A"), std::vector<std::string>{"state: 0"});
    EXPECT_EQ(host.LinesOf("B"), std::vector<std::string>{"state: 0"});
    EXPECT_EQ(agent.tasks[0]->state, 0);
    EXPECT_EQ(agent.tasks[0]->deadline, 0);
}

TEST_F(KemvarAgentTest, AdvanceSetsStateDeadlineAndLogsTheStep)
{
    CJournalTask* task = AddTask("A");
    task->Start(kStepTimeLimit);
    // Two steps from state 0 give states 1 and 2, each logged. The deadline comes from the latest
    // step: 1000 + 30000 = 31000.
    task->Start(kStepTimeLimit);
    EXPECT_EQ(task->state, 2);
    EXPECT_EQ(task->deadline, now + 30000);
    EXPECT_EQ(host.LinesOf("A"), (std::vector<std::string>{"state: 1", "state: 2"}));
}

TEST_F(KemvarAgentTest, DeadlineTimesOutOnTheTickThatReachesItAndOnlyOnce)
{
    agent.serviceStarted = true;
    CJournalTask* task = AddTask("A");
    task->Start(kStepTimeLimit);
    host.Clear();

    // The deadline is 31000. At 30999 nothing happens, and at 31000 the task times out, since
    // reaching the deadline exactly is enough. The deadline is then 0, so a tick 100 s later adds
    // no second timeout.
    now += 29999;
    agent.Tick();
    EXPECT_TRUE(host.LinesOf("A").empty());

    now += 1;
    agent.Tick();
    EXPECT_EQ(host.LinesOf("A"), (std::vector<std::string>{"timeout", "state: 0"}));
    EXPECT_EQ(task->deadline, 0);

    now += 100000;
    agent.Tick();
    EXPECT_EQ(host.LinesOf("A").size(), 2u);
}

TEST_F(KemvarAgentTest, DeadlinesWorkAfterFiftyDaysOfUptime)
{
    // Past the points where a 32-bit millisecond counter turns negative (24.8 days) and wraps (49.7 days).
    agent.serviceStarted = true;
    // Fifty days is 4,320,000,000 ms, more than a 32-bit unsigned counter holds, so the deadline
    // of now + 30000 must still compare above now.
    now = std::int64_t(50) * 24 * 3600 * 1000;
    CJournalTask* task = AddTask("A");
    task->Start(kStepTimeLimit);
    EXPECT_GT(task->deadline, now);
    now += 30000;
    agent.Tick();
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(journal, std::vector<std::string>{"A timeout"});
}

TEST_F(KemvarAgentTest, RegistrationRetryIntervalHasAThirtySecondFloor)
{
    struct Case
    {
        const char* setting;
        std::int64_t expectedIntervalMs;
    };
    // The setting is in seconds, and anything under 30 is raised to 30 s. "10", "0" and "-5" all
    // give 30000 ms, while "90" gives 90000.
    const Case cases[] = {{"10", 30000}, {"0", 30000}, {"-5", 30000}, {"30", 30000}, {"90", 90000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        journal.clear();
        agent.tasks.clear();
        // Clearing lastStartServiceTry makes each case's first tick fire at once.
        agent.lastStartServiceTry = 0;
        host.settings["startService/reconnect"] = c.setting;
        agent.startServiceTask = AddTask("S");

        agent.Tick(); // the first tick fires at once
        EXPECT_EQ(journal.size(), 1u);
        // One millisecond short of the interval does not fire and reaching it exactly does, so the
        // interval counts from the previous try.
        now += c.expectedIntervalMs - 1;
        agent.Tick();
        EXPECT_EQ(journal.size(), 1u);
        now += 1;
        agent.Tick();
        EXPECT_EQ(journal.size(), 2u);
    }
    agent.startServiceTask = nullptr;
}

TEST_F(KemvarAgentTest, BusyRegistrationTaskPostponesByAWholeInterval)
{
    CJournalTask* task = AddTask("S");
    agent.startServiceTask = task;
    task->busyAfterFire = true;
    agent.serviceStarted = false;
    host.settings["startService/reconnect"] = "60";

    agent.Tick();                       // fires and stays busy (60 s deadline not reached)
    // Clearing the deadline stops the 60 s tick from timing the task out and resetting it, so it
    // is still busy when the retry falls due.
    task->deadline = 0;                 // keep it busy past its interval
    now += 60000;
    // The first fire was at 1000, so at 61000 the retry is due but skipped. Its time still moves
    // to 61000, so once the task is idle the next fire waits until 121000.
    agent.Tick();                       // busy: not fired, but the try is counted
    EXPECT_EQ(journal, std::vector<std::string>{"S fire"});
    task->state = 0;
    now += 59999;
    agent.Tick();
    EXPECT_EQ(journal.size(), 1u);
    now += 1;
    agent.Tick();
    EXPECT_EQ(journal, (std::vector<std::string>{"S fire", "S fire"}));
    agent.startServiceTask = nullptr;
}

TEST_F(KemvarAgentTest, NoRegistrationOnceServiceStarted)
{
    agent.startServiceTask = AddTask("S");
    agent.serviceStarted = true;
    agent.Tick();
    EXPECT_TRUE(journal.empty());
    // Once the service has started, the tick does not even read the reconnect setting.
    EXPECT_TRUE(host.settingsRead.empty());
    agent.startServiceTask = nullptr;
}

// The host slows the tick only while nothing waits on the clock.
TEST_F(KemvarAgentTest, WaitsOnTheClockWhileTheLinkIsDownUnregisteredOrATaskHasADeadline)
{
    CJournalTask* first = AddTask("first");
    AddTask("second");
    struct Case
    {
        const char* reason;
        bool connected;
        bool registered;
        bool deadline;
        bool waits;
    };
    const Case cases[] = {
        {"link up, registered, no deadline: quiet", true, true, false, false},
        {"robot link down: the reconnect delay runs", false, true, false, true},
        {"not registered: the retry runs", true, false, false, true},
        {"a task waits for an answer", true, true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        agent.mqttService.connected = c.connected;
        agent.serviceStarted = c.registered;
        first->deadline = 0;
        if (c.deadline)
            first->Start(std::chrono::seconds(5));
        EXPECT_EQ(agent.WaitsOnClock(), c.waits);
    }
    agent.mqttService.connected = false;
}

TEST(KemvarAgentPosToPoi, LooksUpTheFirstMatchingSlot)
{
    struct Case
    {
        const char* reason;
        std::map<std::string, std::string> slots;
        std::string code;
        std::string expected;
        bool matched;
    };
    // Each pos-to-poi/posNN setting holds "code;poi". Slots are tried from pos01 upward, and the
    // first whose first field equals the code exactly gives the second field. Without a match the
    // code itself comes back with matched false, which is why the "A;A" case needs the flag to
    // show it matched.
    const Case cases[] = {
        {"simple match", {{"pos07", "진료실01;POI_A"}}, "진료실01", "POI_A", true},
        {"lower slot wins", {{"pos03", "A;first"}, {"pos09", "A;second"}}, "A", "first", true},
        {"third field ignored", {{"pos01", "진료실01;POI_A;extra"}}, "진료실01", "POI_A", true},
        {"one field never matches", {{"pos01", "A"}}, "A", "A", false},
        {"empty code matches ;X", {{"pos05", ";X"}}, "", "X", true},
        {"case-sensitive", {{"pos01", "a;x"}}, "A", "A", false},
        {"prefix is no match", {{"pos01", "AB;x"}}, "A", "A", false},
        {"gap does not stop the walk", {{"pos01", ""}, {"pos99", "Z;last"}}, "Z", "last", true},
        {"empty second field", {{"pos02", "A;"}}, "A", "", true},
        {"a slot mapping to the code itself is a match", {{"pos04", "A;A"}}, "A", "A", true},
        {"no match returns the empty code", {}, "", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        CRecordingHost host;
        for (const auto& [key, value] : c.slots)
            host.settings["pos-to-poi/" + key] = value;
        CKemvarAgent agent(&host);
        EXPECT_EQ(agent.PosToPoi(c.code), c.expected);
        bool matched = !c.matched;
        EXPECT_EQ(agent.PosToPoi(c.code, matched), c.expected);
        EXPECT_EQ(matched, c.matched);
        // The same from the slots read once, as the POS List looks up its codes.
        matched = !c.matched;
        EXPECT_EQ(PosToPoi(agent.PosToPoiSlots(), c.code, matched), c.expected);
        EXPECT_EQ(matched, c.matched);
    }
}

TEST(KemvarAgentPosToPoi, ReadsAllNinetyNineSlotsWhenNothingMatches)
{
    CRecordingHost host;
    CKemvarAgent agent(&host);
    agent.PosToPoi("");
    // With no match every slot is read, from pos01 to pos99 with two-digit numbers, making 99
    // reads.
    ASSERT_EQ(host.settingsRead.size(), 99u);
    EXPECT_EQ(host.settingsRead.front(), "pos-to-poi/pos01");
    EXPECT_EQ(host.settingsRead.back(), "pos-to-poi/pos99");

    // Looking up many codes reads the settings once, not once per code.
    host.settingsRead.clear();
    const std::vector<std::string> slotValues = agent.PosToPoiSlots();
    bool matched = false;
    for (int i = 0; i < 1000; ++i)
        PosToPoi(slotValues, "code" + std::to_string(i), matched);
    // Reading the slots once and reusing them for a thousand codes still costs only the 99 reads
    // made by PosToPoiSlots.
    EXPECT_EQ(host.settingsRead.size(), 99u);
}

TEST(KemvarAgentMembers, EachIsDeclaredAfterWhatItUsesWhileClosing)
{
    // Members go in the reverse of their declaration order, and members of one
    // access level lie in declaration order: whatever a closing service or task
    // touches (statistics, the callback, the services) must lie before it.
    CRecordingHost host;
    CKemvarAgent agent{&host};
    const std::less<const void*> before;
    struct Use
    {
        const char* user;
        const void* userAddress;
        const char* used;
        const void* usedAddress;
    };
    const Use uses[] = {
        {"tcpService", &agent.tcpService, "stats", &agent.stats},
        {"httpService", &agent.httpService, "stats", &agent.stats},
        {"mqttService", &agent.mqttService, "stats", &agent.stats},
        {"stats", &agent.stats, "callback", &agent.callback},
        {"tasks", &agent.tasks, "tcpService", &agent.tcpService},
        {"tasks", &agent.tasks, "httpService", &agent.httpService},
        {"tasks", &agent.tasks, "mqttService", &agent.mqttService},
    };
    for (const Use& use : uses)
        EXPECT_TRUE(before(use.usedAddress, use.userAddress)) << use.user << " would outlive " << use.used;
}

TEST_F(KemvarAgentTest, HeldLinesComeOutInOrderWhenTheOutermostHoldEnds)
{
    CJournalTask* task = AddTask("A");
    {
        CHeldLogs outer(agent);
        agent.Log("RobotMqtt", "subscribe", "{}");
        {
            CHeldLogs inner(agent);
            task->Start(kStepTimeLimit);
            agent.Log("", "task", "error");
        }
        // Lines logged under the inner hold, including the task's state line from Start, wait for
        // the outer hold to end.
        EXPECT_TRUE(host.lines.empty()) << "an inner hold writes nothing";
        agent.Log("RobotMqtt", "publish", "{ }");
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"RobotMqtt", "subscribe : {}"}, {"A", "state: 1"}, {"General", "task : error"}, {"RobotMqtt", "publish : { }"}};
    ASSERT_EQ(host.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(host.lines[i].list, expected[i].first);
        EXPECT_EQ(host.lines[i].text, expected[i].second);
    }

    // A dialog's nested loop shows lines at once, and holding resumes after it.
    host.Clear();
    {
        CHeldLogs held(agent);
        agent.Log("HwnHttp", "response", "{}");
        // ShowPosList writes the one held line before its dialog. The line logged after it is held
        // again until held goes out of scope.
        agent.ShowPosList({{"P1", "one"}});
        EXPECT_EQ(host.lines.size(), 1u) << "held lines are written before the dialog";
        agent.Log("", "log", "after");
        EXPECT_EQ(host.lines.size(), 1u) << "held again once the dialog has closed";
    }
    EXPECT_EQ(host.lines.size(), 2u);
}

// Every list cuts a text longer than 64 KiB, whoever sent it: a list keeps
// hundreds of lines, and a peer's multi-megabyte frames would otherwise fill
// the window's memory. The password is masked first, so no part of it shows
// at the cut.
TEST_F(KemvarAgentTest, LongTextsAreCutInEveryListAfterThePasswordIsMasked)
{
    CJournalTask* task = AddTask("A");
    agent.SetCompanyPassword("secret-727");
    // The password starts four bytes before the limit. Masked to "***", the text is
    // kMaxLoggedTextBytes - 4 a's, then "***", then b's, so a cut at the limit keeps "***b" and no
    // password byte. The byte count in brackets is the size before masking.
    const std::string text = std::string(kMaxLoggedTextBytes - 4, 'a') + "secret-727" + std::string(3000000, 'b');
    const std::string shown = std::string(kMaxLoggedTextBytes - 4, 'a') + "***b ... (" +
                              std::to_string(text.size()) + " bytes)";
    agent.Log("HwnTcp", "receive", text);
    agent.Log("HwnHttp", "response", text);
    agent.TaskLog(task, text);
    ASSERT_EQ(host.lines.size(), 3u);
    EXPECT_EQ(host.lines[0].text, "receive : " + shown);
    EXPECT_EQ(host.lines[1].text, "response : " + shown);
    EXPECT_EQ(host.lines[2].text, shown);

    // A cut never splits a character; a text of exactly 64 KiB stays whole.
    host.Clear();
    // After kMaxLoggedTextBytes - 1 a's, the three-byte character would cross the limit, so the
    // cut falls before it at one byte under the limit.
    const std::string korean = std::string(kMaxLoggedTextBytes - 1, 'a') + "한" + "b";
    agent.Log("HwnTcp", "receive", korean);
    agent.Log("HwnTcp", "receive", std::string(kMaxLoggedTextBytes, 'c'));
    ASSERT_EQ(host.lines.size(), 2u);
    EXPECT_EQ(host.lines[0].text, "receive : " + std::string(kMaxLoggedTextBytes - 1, 'a') + " ... (" +
                                      std::to_string(korean.size()) + " bytes)");
    // A text of exactly the limit is not cut and gets no byte count.
    EXPECT_EQ(host.lines[1].text, "receive : " + std::string(kMaxLoggedTextBytes, 'c'));
}
