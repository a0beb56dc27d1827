/*
 * Runs one table of HWN answers against each of the three relaying tasks in turn. For every case,
 * a request with correlation id "corr" goes to the task, which must wait in state 1. The answer is
 * then fed, and exactly one publication must follow on "client/<api>", with id "response/<api>"
 * and no "response" member, leaving the task idle.
 */
#include "tests/tasks/robot/RobotTaskHarness.h"

#include <functional>

#include "tasks/robot/ResAddRetreatmentRobotTask.h"
#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"
#include "tasks/robot/ResSendMessageRobotTask.h"

// Change patient, add retreatment and send message pass HWN's "RESULT" and
// "MESSAGE" on as they are, refusals included, with "resultCode" "0"; only
// an answer without a readable "RESULT" gives "-1".
namespace
{
class ResultRelayRobotTasksTest : public RobotTaskHarness
{
};
}

TEST_F(ResultRelayRobotTasksTest, RelaysHwnsVerdictOrAnswersMinusOne)
{
    struct Task
    {
        const char* api;
        // Adds the task to the given agent's list and returns it through the base type the three
        // tasks share here.
        std::function<CKemvarAgentTask*(CKemvarAgent&)> add;
    };
    const Task tasks[] = {
        {"changePatientForTreatment",
         [](CKemvarAgent& a) {
             a.tasks.push_back(std::make_unique<CResChangePatientForTreatmentRobotTask>(&a));
             return a.tasks.back().get();
         }},
        {"addRetreatment",
         [](CKemvarAgent& a) {
             a.tasks.push_back(std::make_unique<CResAddRetreatmentRobotTask>(&a));
             return a.tasks.back().get();
         }},
        {"sendMessage",
         [](CKemvarAgent& a) {
             a.tasks.push_back(std::make_unique<CResSendMessageRobotTask>(&a));
             return a.tasks.back().get();
         }},
    };
    struct Case
    {
        const char* answer;
        const char* resultCode;
        const char* result;
        const char* message;
    };
    // Scalars are relayed as text: a numeric RESULT of 200 becomes "200" and a boolean MESSAGE of
    // false becomes "false". DATA is ignored. An array RESULT, an object MESSAGE, or an answer
    // that is not an object gives "-1".
    const Case cases[] = {
        {R"({"RESULT":"OK"})", "0", "OK", ""},
        {R"({"RESULT":"FAIL","MESSAGE":"등록되지 않은 환자입니다."})", "0", "FAIL", "등록되지 않은 환자입니다."},
        {R"({"RESULT":"OK","MESSAGE":"","DATA":"ignored"})", "0", "OK", ""},
        {R"({"RESULT":200,"MESSAGE":false})", "0", "200", "false"},
        {R"({"MESSAGE":"no result"})", "-1", "", ""},
        {R"({})", "-1", "", ""},
        {R"({"RESULT":["OK"]})", "-1", "", ""},
        {R"({"RESULT":"OK","MESSAGE":{"text":"x"}})", "-1", "", ""},
        {R"(["RESULT","OK"])", "-1", "", ""},
        {R"("OK")", "-1", "", ""},
    };
    for (const Task& t : tasks)
    {
        CKemvarAgentTask* task = t.add(agent);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(t.api) + " " + c.answer);
            published.clear();
            // Freeing posters before each delivery keeps the unopened posters from filling after
            // three cases.
            FreePosters();
            Deliver(std::string("server/") + t.api, Envelope(t.api, "corr", "{}"));
            ASSERT_EQ(task->state, 1);
            Answer(c.answer);
            ASSERT_EQ(published.size(), 1u);
            const Json::Value& answer = published[0].message;
            EXPECT_EQ(published[0].topic, std::string("client/") + t.api);
            EXPECT_EQ(answer["id"], std::string("response/") + t.api);
            EXPECT_EQ(answer["correlationId"], "corr");
            EXPECT_EQ(answer["resultCode"], c.resultCode);
            EXPECT_EQ(answer["result"], c.result);
            EXPECT_EQ(answer["message"], c.message);
            EXPECT_FALSE(answer.isMember("response"));
            EXPECT_EQ(task->state, 0);
        }
        // Emptying the list before the next task means each broadcast reaches only the task under
        // test.
        agent.tasks.clear();
    }
}
