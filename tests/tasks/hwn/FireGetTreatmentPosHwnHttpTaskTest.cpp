/*
 * Drives the HTTP task that asks HWN for its treatment positions through the harness. Fire submits
 * a request and enters state 1 with a 30-second deadline, and an answer or a timeout returns it to
 * 0. The cases check which answers reach the host as a position list and which task log lines they
 * leave.
 */
#include "tests/tasks/hwn/HwnTaskHarness.h"

#include <optional>

#include "tasks/hwn/FireGetTreatmentPosHwnHttpTask.h"

namespace
{
class FireGetTreatmentPosTest : public HwnTaskHarness
{
protected:
    FireGetTreatmentPosTest() { task = Add<CFireGetTreatmentPosHwnHttpTask>(); }

    CFireGetTreatmentPosHwnHttpTask* task = nullptr;
};

using Codes = std::vector<std::string>;
using Positions = std::vector<TreatmentPosition>;
}

TEST_F(FireGetTreatmentPosTest, AsksHwnForItsPositions)
{
    task->Fire();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0], CommonMembers("RBT_GetTreatmentPos", "YYK"));
    EXPECT_EQ(task->state, 1);
    EXPECT_EQ(task->deadline, now + 30000);

    // After FillPosters, Fire does not reach state 1 and logs only "http error".
    FillPosters();
    task->Reset();
    host.Clear();
    task->Fire();
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(host.LinesOf("FireGetTreatmentPos"), (Codes{"http error"}));
}

TEST_F(FireGetTreatmentPosTest, HandsTheCodesOfAnAnswerToTheHost)
{
    struct Case
    {
        const char* why;
        const char* answer;
        std::optional<Positions> shown; // what the operator sees; nullopt = no dialog
        std::vector<std::string> taskLog;
    };
    // A list with skipped elements still shows; only a bad RESULT, root or DATA shows nothing.
    const std::vector<Case> cases = {
        {"OK lists the codes in array order, duplicates kept",
         R"({"RESULT":"OK","DATA":[{"POS_CD":"진료실01","POS_NM":"제1진료실"},{"POS_CD":"X-RAY","POS_NM":"방사선"},)"
         R"({"POS_CD":"진료실01","POS_NM":"again"}]})",
         Positions{{"진료실01", "제1진료실"}, {"X-RAY", "방사선"}, {"진료실01", "again"}}, {"state: 0"}},
        {"EMPTY shows an empty list", R"({"RESULT":"EMPTY","DATA":"ignored"})", Positions{}, {"state: 0"}},
        {"OK without DATA shows nothing", R"({"RESULT":"OK"})", std::nullopt, {"state: 0"}},
        {"OK with DATA that is not an array shows nothing", R"({"RESULT":"OK","DATA":{"POS_CD":"A"}})", std::nullopt,
         {"state: 0"}},
        {"results compare case-sensitively", R"({"RESULT":"ok","DATA":[{"POS_CD":"A"}]})", std::nullopt,
         {"state: 0"}},
        {"no RESULT shows nothing", R"({"DATA":[{"POS_CD":"A"}]})", std::nullopt, {"state: 0"}},
        {"a root that is not an object shows nothing", R"([{"RESULT":"OK"}])", std::nullopt, {"state: 0"}},
        {"elements without a text POS_CD are skipped, and said so",
         R"({"RESULT":"OK","DATA":[7,{"POS_CD":1},{"POS_NM":"B"},{"POS_CD":"C"},{"POS_CD":["D"]}]})",
         Positions{{"C", ""}}, {"skipped 4 position(s) without a text POS_CD", "state: 0"}},
        {"a name that is not text reads as none", R"({"RESULT":"OK","DATA":[{"POS_CD":"A","POS_NM":7},{"POS_CD":"B"}]})",
         Positions{{"A", ""}, {"B", ""}}, {"state: 0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        // Each case frees a poster and fires anew, and clears the host after Fire so that only the
        // answer's lines and position lists are compared.
        FreePosters();
        task->Fire();
        ASSERT_EQ(task->state, 1);
        host.Clear();
        Answer(c.answer);
        EXPECT_EQ(task->state, 0);
        // Any answer, even one that shows nothing, clears the deadline and returns the task to
        // idle.
        EXPECT_EQ(task->deadline, 0);
        if (c.shown)
        {
            ASSERT_EQ(host.posLists.size(), 1u);
            EXPECT_EQ(host.posLists[0], *c.shown);
        }
        else
        {
            EXPECT_TRUE(host.posLists.empty());
        }
        EXPECT_EQ(host.LinesOf("FireGetTreatmentPos"), c.taskLog);
    }
}

TEST_F(FireGetTreatmentPosTest, IgnoresAnAnswerAfterItsTimeout)
{
    task->Fire();
    // Moving the fake clock exactly to the deadline is enough for the tick to time out.
    now += 30000;
    agent.Tick();
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(host.LinesOf("FireGetTreatmentPos"), (Codes{"state: 1", "timeout", "state: 0"}));

    // An answer after the timeout changes nothing: no list is shown, and there are still only the
    // three lines.
    Answer(R"({"RESULT":"EMPTY"})");
    EXPECT_TRUE(host.posLists.empty());
    EXPECT_EQ(host.LinesOf("FireGetTreatmentPos").size(), 3u);
}
