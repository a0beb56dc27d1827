/*
 * Checks, across all five HWN-calling robot tasks, the behaviour shared in the comment below,
 * driven by the table that Row returns. Each row gives the robot API, HWN's API name, a factory
 * that adds the task, the robot's parameters and the HWN members they must produce. Tests add one
 * row's task, deliver envelopes on "server/<api>", and read what reached HWN from submitted and
 * what reached the robot from published. Between rows agent.tasks is cleared so a broadcast
 * reaches only the current task, except where all five are wanted together.
 */
#include "tests/tasks/robot/RobotTaskHarness.h"

#include <functional>

#include "tasks/robot/ResAddRetreatmentRobotTask.h"
#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"
#include "tasks/robot/ResCheckPatientRobotTask.h"
#include "tasks/robot/ResGetReservationRobotTask.h"
#include "tasks/robot/ResSendMessageRobotTask.h"

// What the five robot tasks that call HWN share: the request they build, the
// refusals ("-2" busy or unusable header, "-1" no free poster), and their
// silence when the call fails.
namespace
{
struct TaskRow
{
    const char* api; // the robot's API name
    // The "_API_NAME" value HWN must receive.
    const char* hwnApi;
    std::function<CKemvarAgentTask*(CKemvarAgent&)> add;
    const char* parameters;     // the robot's "request" object
    const char* hwnMembers;     // what HWN must receive besides the common members
    const char* emptyMembers;   // what HWN receives when "request" is missing
};

// Builds a factory that appends a new Task to the agent's list and returns it, so one table can
// hold all five task types.
template <class Task>
std::function<CKemvarAgentTask*(CKemvarAgent&)> Adder()
{
    return [](CKemvarAgent& agent) {
        agent.tasks.push_back(std::make_unique<Task>(&agent));
        return agent.tasks.back().get();
    };
}

// Must equal the number of entries in Row's table; every loop runs to it.
constexpr std::size_t kRowCount = 5;

const TaskRow& Row(std::size_t i)
{
    // The rows also show what each task drops or converts. checkPatient sends PAT_NM empty
    // whatever patNm the robot gave. getReservation ignores startDt and endDt. addRetreatment
    // passes "2024-13-45" unchecked and turns the number 7 into "7".
    static const TaskRow rows[kRowCount] = {
        {"checkPatient", "RBT_CheckPatient", Adder<CResCheckPatientRobotTask>(),
         R"({"patId":"1234","patNm":"ignored"})", R"({"PAT_ID":"1234","PAT_NM":""})",
         R"({"PAT_ID":"","PAT_NM":""})"},
        {"getReservation", "RBT_GetReservation", Adder<CResGetReservationRobotTask>(),
         R"({"patId":"11122233","hpNo":"010-1112-2233","startDt":"1999-01-01","endDt":"1999-01-02"})",
         R"({"PAT_ID":"11122233","HP_NO":"010-1112-2233"})", R"({"PAT_ID":"","HP_NO":""})"},
        {"changePatientForTreatment", "RBT_ChangePatientForTreatment",
         Adder<CResChangePatientForTreatmentRobotTask>(),
         R"({"patId":"20240001","patNm":"이서연","deptCd":"50","deptNm":"치과","chairCd":"C1","chairNm":"1번 체어",)"
         R"("drCd":"00000001","drNm":"최의사"})",
         R"({"PAT_ID":"20240001","PAT_NM":"이서연","DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"C1",)"
         R"("CHAIR_NM":"1번 체어","DR_CD":"00000001","DR_NM":"최의사"})",
         R"({"PAT_ID":"","PAT_NM":"","DEPT_CD":"","DEPT_NM":"","CHAIR_CD":"","CHAIR_NM":"","DR_CD":"","DR_NM":""})"},
        {"addRetreatment", "RBT_AddRetreatment", Adder<CResAddRetreatmentRobotTask>(),
         R"({"patId":"11122234","trtYmd":"2024-13-45","custom1":7})",
         R"({"PAT_ID":"11122234","TRT_YMD":"2024-13-45","CUSTOM1":"7"})",
         R"({"PAT_ID":"","TRT_YMD":"","CUSTOM1":""})"},
        {"sendMessage", "RBT_SendMessage", Adder<CResSendMessageRobotTask>(),
         R"({"title":"호출","content":"3번 진료실로 오세요"})", R"({"TITLE":"호출","CONTENT":"3번 진료실로 오세요"})",
         R"({"TITLE":"","CONTENT":""})"},
    };
    return rows[i];
}

class RobotRequestTasksTest : public RobotTaskHarness
{
protected:
    // Each call adds a fresh task, so callers clear agent.tasks before adding the next row's task.
    CKemvarAgentTask* AddRow(std::size_t i) { return Row(i).add(agent); }

    std::string Topic(std::size_t i) const { return std::string("server/") + Row(i).api; }

    // The HWN request we expect: the common members plus the task's own.
    Json::Value Expected(std::size_t i, const char* members)
    {
        // The task's own members are laid over the common ones; no row reuses a common name.
        Json::Value expected = CommonMembers(Row(i).hwnApi);
        const Json::Value own = Parsed(members);
        for (const std::string& name : own.getMemberNames())
            expected[name] = own[name];
        return expected;
    }

    // The reservation window depends on the clock; it is checked on its own.
    static Json::Value WithoutWindow(Json::Value request)
    {
        request.removeMember("START_DT");
        request.removeMember("END_DT");
        return request;
    }

    // A refusal carries empty result and message and no "response". withCorrelation separates
    // "-1", which echoes the correlation id, from "-2", which omits it.
    void ExpectRefusal(const Published& answer, std::size_t i, const char* code, bool withCorrelation)
    {
        EXPECT_EQ(answer.topic, std::string("client/") + Row(i).api);
        EXPECT_EQ(answer.message["id"], std::string("response/") + Row(i).api);
        EXPECT_EQ(answer.message["resultCode"], code);
        EXPECT_EQ(answer.message.isMember("correlationId"), withCorrelation);
        EXPECT_EQ(answer.message["result"], "");
        EXPECT_EQ(answer.message["message"], "");
        EXPECT_FALSE(answer.message.isMember("response"));
    }
};
}

TEST_F(RobotRequestTasksTest, BuildsTheHwnRequestFromTheRobotsParameters)
{
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        SCOPED_TRACE(Row(i).api);
        CKemvarAgentTask* task = AddRow(i);
        submitted.clear();
        // Clearing the host's lines lets LinesOf see only this delivery's log.
        host.Clear();

        Deliver(Topic(i), Envelope(Row(i).api, "c1", Row(i).parameters));
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(WithoutWindow(submitted[0]), Expected(i, Row(i).hwnMembers));
        EXPECT_TRUE(published.empty());
        EXPECT_EQ(task->state, 1);
        // The deadline is 30000 past the fake clock's 5000, that is 35000.
        EXPECT_EQ(task->deadline, now + 30000);
        EXPECT_EQ(host.LinesOf(task->name), std::vector<std::string>{"state: 1"});

        // Without "request" every parameter reads as empty text.
        task->Reset();
        FreePosters();
        // A usable header with no "request" member.
        Deliver(Topic(i), R"({"id":"x","timestamp":"t","correlationId":"c2"})");
        ASSERT_EQ(submitted.size(), 2u);
        EXPECT_EQ(WithoutWindow(submitted[1]), Expected(i, Row(i).emptyMembers));

        task->Reset();
        FreePosters();
        agent.tasks.clear();
    }
}

TEST_F(RobotRequestTasksTest, RefusesAnUnusableHeaderWithMinusTwoAndNoCorrelationId)
{
    // Each envelope lacks one header member or has the wrong shape; all must be refused before
    // anything is submitted.
    const char* const envelopes[] = {
        R"({"id":"x","correlationId":"c"})",                     // no timestamp
        R"({"id":"x","timestamp":"t"})",                         // no correlation id
        R"({"timestamp":"t","correlationId":"c"})",              // no id
        R"({"id":"x","timestamp":"t","correlationId":{"a":1}})", // correlation id not text
        R"([{"id":"x","timestamp":"t","correlationId":"c"}])",   // not an object
    };
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        CKemvarAgentTask* task = AddRow(i);
        for (const char* envelope : envelopes)
        {
            SCOPED_TRACE(std::string(Row(i).api) + " " + envelope);
            published.clear();
            Deliver(Topic(i), envelope);
            ASSERT_EQ(published.size(), 1u);
            // Even envelopes that did carry a correlation id get "-2" without one.
            ExpectRefusal(published[0], i, "-2", false);
            EXPECT_TRUE(submitted.empty());
            EXPECT_EQ(task->state, 0);
        }
        agent.tasks.clear();
    }
}

TEST_F(RobotRequestTasksTest, RefusesASecondRequestWhileBusyAndAnswersTheFirst)
{
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        SCOPED_TRACE(Row(i).api);
        CKemvarAgentTask* task = AddRow(i);
        published.clear();
        submitted.clear();
        Deliver(Topic(i), Envelope(Row(i).api, "first", Row(i).parameters));
        // The second request arrives while the first waits on HWN. It is refused at once and never
        // submitted, and the first is still answered under "first".
        Deliver(Topic(i), Envelope(Row(i).api, "second", "{}"));
        ASSERT_EQ(published.size(), 1u);
        ExpectRefusal(published[0], i, "-2", false);
        EXPECT_EQ(submitted.size(), 1u);
        EXPECT_EQ(task->state, 1);

        Answer(R"({"RESULT":"EMPTY"})");
        ASSERT_EQ(published.size(), 2u);
        EXPECT_EQ(published[1].message["correlationId"], "first");
        EXPECT_EQ(published[1].message["resultCode"], "0");
        EXPECT_EQ(task->state, 0);
        // Answering also clears the deadline to 0.
        EXPECT_EQ(task->deadline, 0);
        FreePosters();
        agent.tasks.clear();
    }
}

TEST_F(RobotRequestTasksTest, AnswersMinusOneWhenNoPosterIsFree)
{
    // With every poster busy, each task answers "-1" with the robot's correlation id, stays idle
    // and logs no state change.
    FillPosters();
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        SCOPED_TRACE(Row(i).api);
        CKemvarAgentTask* task = AddRow(i);
        published.clear();
        host.Clear();
        Deliver(Topic(i), Envelope(Row(i).api, "c-9", Row(i).parameters));
        ASSERT_EQ(published.size(), 1u);
        ExpectRefusal(published[0], i, "-1", true);
        EXPECT_EQ(published[0].message["correlationId"], "c-9");
        EXPECT_EQ(task->state, 0);
        EXPECT_TRUE(host.LinesOf(task->name).empty());
        agent.tasks.clear();
    }
}

TEST_F(RobotRequestTasksTest, OneAnswerServesEveryWaitingTaskAndAFailedCallAnswersNone)
{
    std::vector<CKemvarAgentTask*> tasks;
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        tasks.push_back(AddRow(i));
        FreePosters();
        // Each task uses its API name as correlation id, so the answers can be matched to rows.
        // Posters are freed each time because three submissions fill them.
        Deliver(Topic(i), Envelope(Row(i).api, Row(i).api, Row(i).parameters));
    }
    ASSERT_EQ(submitted.size(), kRowCount);
    Answer(R"({"RESULT":"EMPTY","MESSAGE":"없음"})");
    // One broadcast answer reaches all five waiting tasks, and they publish in the order they were
    // added.
    ASSERT_EQ(published.size(), kRowCount);
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        SCOPED_TRACE(Row(i).api);
        EXPECT_EQ(published[i].message["correlationId"], Row(i).api);
        EXPECT_EQ(published[i].message["resultCode"], "0");
        EXPECT_EQ(published[i].message["result"], "EMPTY");
        EXPECT_EQ(published[i].message["message"], "없음");
        EXPECT_EQ(tasks[i]->state, 0);
    }
    // This answer finds every task idle, so nothing more is published.
    Answer(R"({"RESULT":"OK"})");
    EXPECT_EQ(published.size(), kRowCount) << "a later answer finds every task idle";

    // A failed call resets every task; the robot hears nothing.
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        FreePosters();
        Deliver(Topic(i), Envelope(Row(i).api, "lost", Row(i).parameters));
    }
    published.clear();
    // ResetAllTasks is what a failed call triggers: every task goes idle with deadline 0 and
    // publishes nothing.
    agent.ResetAllTasks();
    EXPECT_TRUE(published.empty());
    for (CKemvarAgentTask* task : tasks)
    {
        EXPECT_EQ(task->state, 0);
        EXPECT_EQ(task->deadline, 0);
    }
}

TEST_F(RobotRequestTasksTest, IgnoresTopicsThatAreNotExactlyItsOwn)
{
    for (std::size_t i = 0; i < kRowCount; ++i)
        AddRow(i);
    // Topics that differ only in case, prefix, an extra level, a trailing space, an unknown API or
    // a missing "server/" must reach no task.
    for (const char* topic : {"server/checkpatient", "client/checkPatient", "server/checkPatient/x",
                              "server/getReservation ", "server/echoMessage", "sendMessage"})
    {
        SCOPED_TRACE(topic);
        Deliver(topic, Envelope("x", "c", "{}"));
    }
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(submitted.empty());
}

TEST_F(RobotRequestTasksTest, EachTaskCountsWhatItDidUnderItsOwnName)
{
    // Taken on, refused while busy, answered, refused for its header, and
    // answered "-1" without a poster: every count moves for the task that
    // acted, whatever its API or task name.
    for (std::size_t i = 0; i < kRowCount; ++i)
    {
        SCOPED_TRACE(Row(i).api);
        CKemvarAgentTask* task = AddRow(i);
        FreePosters();
        Deliver(Topic(i), Envelope(Row(i).api, "c1", Row(i).parameters));
        Deliver(Topic(i), Envelope(Row(i).api, "c2", Row(i).parameters));
        Answer(R"({"RESULT":"OK","MESSAGE":"","DATA":[]})");
        Deliver(Topic(i), R"({"id":"x","timestamp":"t"})");
        FillPosters();
        Deliver(Topic(i), Envelope(Row(i).api, "c3", Row(i).parameters));

        // Counters are kept per task name. accepted is 2 (c1, and c3, which passed the checks
        // before finding no poster). Both "-2" answers come from the busy refusal and the header
        // refusal. "-1" comes from c3 and "0" from HWN's answer.
        const CAgentStats::Task& counters = agent.stats.Tasks().at(task->name);
        EXPECT_EQ(counters.accepted, 2u);
        EXPECT_EQ(counters.refusedBusy, 1u);
        EXPECT_EQ(counters.refusedIncomplete, 1u);
        EXPECT_EQ(counters.answeredByResult,
                  (std::map<std::string, std::uint64_t>{{"-2", 2}, {"-1", 1}, {"0", 1}}));
        EXPECT_EQ(counters.relayed, 0u);
        agent.tasks.clear();
    }
}
