/*
 * Tests the getReservation robot task in four ways: the reservation window it computes from a
 * clock time, the window it sends HWN around the present time whatever the robot sent, how it maps
 * each HWN reservation element into the robot's answer, and which HWN answers give "0" with a list
 * and which give "-1". AnswerTo drives one full cycle. It delivers a request on
 * "server/getReservation", checks the task waits in state 1, feeds HWN's answer, then checks the
 * task is idle and published exactly one message on "client/getReservation". The mapping and
 * failure cases build their HWN answers by editing the text of kReservation.
 */
#include "tests/tasks/robot/RobotTaskHarness.h"

#include <ctime>

#include "tasks/robot/ResGetReservationRobotTask.h"

namespace
{
class ResGetReservationRobotTaskTest : public RobotTaskHarness
{
protected:
    // Keeps the typed pointer so tests can read the task's state directly.
    ResGetReservationRobotTaskTest() { task = Add<CResGetReservationRobotTask>(); }

    Json::Value AnswerTo(const std::string& answer)
    {
        // Each cycle starts from nothing published. Posters are freed because the harness's
        // unopened posters keep every request they take. Without freeing, the fourth cycle would
        // find none free and get "-1" instead of waiting.
        published.clear();
        FreePosters();
        Deliver("server/getReservation", Envelope("getReservation", "gr-1", R"({"patId":"11122233"})"));
        EXPECT_EQ(task->state, 1);
        Answer(answer);
        EXPECT_EQ(task->state, 0);
        EXPECT_EQ(published.size(), 1u);
        // Returns a null value when nothing was published, so the caller's checks fail as
        // expectations instead of indexing an empty vector.
        if (published.empty())
            return Json::Value();
        EXPECT_EQ(published[0].topic, "client/getReservation");
        return published[0].message;
    }

    CResGetReservationRobotTask* task = nullptr;
};

// Seconds are fixed at 30, so the expected window texts show that seconds are dropped, not
// rounded: 08:07:30 gives "08:07". A tm_isdst of -1 lets mktime work out daylight saving itself.
std::time_t LocalTime(int year, int month, int day, int hour, int minute)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 30;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// One HWN reservation element with every member the task maps, under HWN's upper-case names.
const char* const kReservation =
    R"({"PAT_ID":"11122233","PAT_NM":"테스트일","HP_NO":"010-1112-2233","BIRTH_YMD":"19800101",)"
    R"("REG_YMD":"20240305","REG_TIME":"0930","DEPT_CD":"50","DEPT_NM":"치과","DR_CD":"00000001",)"
    R"("DR_NM":"최의사","CUSTOM1":"초진"})";
}

// For 2024-03-05 08:07:30, nine days back crosses the 29-day February of 2024 to 2024-02-25 08:07,
// and one day ahead gives 2024-03-06 08:07. The other two cases cross the year boundary backwards
// and forwards.
TEST(ResGetReservationWindow, RunsFromNineDaysBackToOneDayAheadInLocalMinutes)
{
    struct Case
    {
        std::time_t now;
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        {LocalTime(2024, 3, 5, 8, 7), "2024-02-25 08:07", "2024-03-06 08:07"},
        {LocalTime(2024, 1, 3, 23, 59), "2023-12-25 23:59", "2024-01-04 23:59"},
        {LocalTime(2023, 12, 31, 0, 0), "2023-12-22 00:00", "2024-01-01 00:00"},
    };
    for (const Case& c : cases)
    {
        // The expected end labels each case in failure output.
        SCOPED_TRACE(c.end);
        const auto [start, end] = CResGetReservationRobotTask::ReservationWindow(c.now);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST_F(ResGetReservationRobotTaskTest, AsksHwnForTheWindowAroundNowWhateverTheRobotSent)
{
    // The window is computed before and after the delivery because the clock may pass a minute
    // boundary in between, so the sent values must equal one of the two. The robot's own year-2000
    // startDt and endDt must not appear.
    const auto before = CResGetReservationRobotTask::ReservationWindow(std::time(nullptr));
    Deliver("server/getReservation",
            Envelope("getReservation", "gr-1", R"({"patId":"1","startDt":"2000-01-01 00:00","endDt":"2000-01-02 00:00"})"));
    const auto after = CResGetReservationRobotTask::ReservationWindow(std::time(nullptr));
    ASSERT_EQ(submitted.size(), 1u);
    const std::string start = submitted[0]["START_DT"].asString();
    const std::string end = submitted[0]["END_DT"].asString();
    EXPECT_TRUE(start == before.first || start == after.first) << start;
    EXPECT_TRUE(end == before.second || end == after.second) << end;
}

TEST_F(ResGetReservationRobotTaskTest, MapsEveryReservationMemberInHwnsOrder)
{
    std::string second = kReservation;
    // The second element differs only in REG_TIME, so "1400" in the second place shows HWN's order
    // is kept.
    second.replace(second.find("0930"), 4, "1400");
    const Json::Value answer =
        AnswerTo(std::string(R"({"RESULT":"OK","MESSAGE":"","DATA":[)") + kReservation + "," + second + "]}");
    EXPECT_EQ(answer["resultCode"], "0");
    EXPECT_EQ(answer["result"], "OK");
    EXPECT_EQ(answer["correlationId"], "gr-1");
    const Json::Value& list = answer["response"]["reservationArr"];
    ASSERT_EQ(list.size(), 2u);
    // Each HWN upper-case member name becomes its camelCase form with the same text value.
    const Json::Value expected = Parsed(
        R"({"patId":"11122233","patNm":"테스트일","hpNo":"010-1112-2233","birthYmd":"19800101","regYmd":"20240305",)"
        R"("regTime":"0930","deptCd":"50","deptNm":"치과","drCd":"00000001","drNm":"최의사","custom1":"초진"})");
    EXPECT_EQ(list[0], expected);
    EXPECT_EQ(list[1]["regTime"], "1400");
}

TEST_F(ResGetReservationRobotTaskTest, AnswersEachKindOfHwnAnswer)
{
    struct Case
    {
        const char* reason;
        std::string answer;
        const char* resultCode;
        const char* result;
        const char* message;
        bool list;
    };
    // Removing CUSTOM1 leaves one element short of a mapped member, and that alone makes the whole
    // answer "-1".
    std::string lacking = kReservation;
    lacking.replace(lacking.find(R"(,"CUSTOM1":"초진")"), std::string(R"(,"CUSTOM1":"초진")").size(), "");
    // EMPTY and OK with an empty array both answer "0" with an empty reservationArr. A missing
    // DATA, an ERROR result, an incomplete or non-object element and a missing RESULT all answer
    // "-1", with empty result and message and no "response".
    const Case cases[] = {
        {"EMPTY", R"({"RESULT":"EMPTY","MESSAGE":"예약 내역이 없습니다."})", "0", "EMPTY", "예약 내역이 없습니다.", true},
        {"OK with an empty list", R"({"RESULT":"OK","DATA":[]})", "0", "OK", "", true},
        {"OK without DATA", R"({"RESULT":"OK"})", "-1", "", "", false},
        {"HWN error", R"({"RESULT":"ERROR","MESSAGE":"오류"})", "-1", "", "", false},
        {"element lacks a member", R"({"RESULT":"OK","DATA":[)" + lacking + "]}", "-1", "", "", false},
        {"element not an object", R"({"RESULT":"OK","DATA":[null]})", "-1", "", "", false},
        {"no RESULT", R"({"MESSAGE":"x"})", "-1", "", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const Json::Value answer = AnswerTo(c.answer);
        EXPECT_EQ(answer["correlationId"], "gr-1");
        EXPECT_EQ(answer["resultCode"], c.resultCode);
        EXPECT_EQ(answer["result"], c.result);
        EXPECT_EQ(answer["message"], c.message);
        EXPECT_EQ(answer.isMember("response"), c.list);
        if (c.list)
        {
            EXPECT_TRUE(answer["response"]["reservationArr"].isArray());
            EXPECT_EQ(answer["response"]["reservationArr"].size(), 0u);
        }
    }
}
