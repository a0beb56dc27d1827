/*
 * Drives the checkPatient robot task. A request delivered on server/checkPatient puts the task in
 * state 1, and the HWN answer passed to Answer() brings it back to 0 with one message published on
 * client/checkPatient. The tests compare that message's header and patient list against each kind
 * of HWN answer.
 */
#include "tests/tasks/robot/RobotTaskHarness.h"

#include "tasks/robot/ResCheckPatientRobotTask.h"

namespace
{
class ResCheckPatientRobotTaskTest : public RobotTaskHarness
{
protected:
    // AnswerTo clears `published` and frees the posters, so each call starts from the same point.
    // When nothing was published it returns a null value, so later checks fail instead of indexing
    // an empty vector.
    ResCheckPatientRobotTaskTest() { task = Add<CResCheckPatientRobotTask>(); }

    // Serves one request and returns the robot's answer to HWN's `answer`.
    Json::Value AnswerTo(const std::string& answer)
    {
        published.clear();
        FreePosters();
        Deliver("server/checkPatient", Envelope("checkPatient", "cp-1", R"({"patId":"11122233"})"));
        EXPECT_EQ(task->state, 1);
        Answer(answer);
        EXPECT_EQ(task->state, 0);
        EXPECT_EQ(published.size(), 1u);
        if (published.empty())
            return Json::Value();
        EXPECT_EQ(published[0].topic, "client/checkPatient");
        return published[0].message;
    }

    CResCheckPatientRobotTask* task = nullptr;
};

// Builds one complete DATA element. The values are joined without escaping, so they must not
// contain quotes.
std::string Patient(const std::string& id, const std::string& name, const std::string& phone = "010-1",
                    const std::string& dob = "19800101")
{
    return R"({"PAT_ID":")" + id + R"(","PAT_NM":")" + name + R"(","PAT_HP":")" + phone + R"(","PAT_DOB":")" + dob +
           R"("})";
}
}

// The list keeps HWN's order. Only the exact identifiers 11122233 and 11122234 are renamed;
// 111222330 and 1112223 merely contain one of them and keep their names.
TEST_F(ResCheckPatientRobotTaskTest, AnswersWithThePatientsInHwnsOrderAndRenamesTheTestPatients)
{
    const Json::Value answer =
        AnswerTo(R"({"RESULT":"OK","MESSAGE":"조회 완료","DATA":[)" + Patient("20240002", "박지호", "010-4444", "20010203") +
                 "," + Patient("11122233", "테스트일") + "," + Patient("11122234", "테스트이") + "," +
                 Patient("111222330", "김민준") + "," + Patient("1112223", "이서연") + "]}");
    EXPECT_EQ(answer["id"], "response/checkPatient");
    EXPECT_EQ(answer["correlationId"], "cp-1");
    EXPECT_EQ(answer["resultCode"], "0");
    EXPECT_EQ(answer["result"], "OK");
    EXPECT_EQ(answer["message"], "조회 완료");
    const Json::Value& list = answer["response"]["checkPatientArr"];
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].getMemberNames(), (std::vector<std::string>{"patDob", "patHp", "patId", "patNm"}));
    EXPECT_EQ(list[0]["patId"], "20240002");
    EXPECT_EQ(list[0]["patNm"], "박지호");
    EXPECT_EQ(list[0]["patHp"], "010-4444");
    EXPECT_EQ(list[0]["patDob"], "20010203");
    EXPECT_EQ(list[1]["patNm"], "사아자");
    EXPECT_EQ(list[2]["patNm"], "차카타");
    EXPECT_EQ(list[3]["patNm"], "김민준") << "an identifier that only contains a test one keeps its name";
    EXPECT_EQ(list[4]["patNm"], "이서연");
}

TEST_F(ResCheckPatientRobotTaskTest, AnswersEachKindOfHwnAnswer)
{
    struct Case
    {
        const char* reason;
        std::string answer;
        const char* resultCode;
        const char* result;
        const char* message;
        // -1 means the answer carries no "response" member at all.
        int patients; // -1: no "response"
    };
    // Only exactly "OK" with a well-formed DATA array, or "EMPTY" with or without DATA, gives
    // resultCode "0". Every other answer gives "-2" with an empty result and message, and no
    // response.
    const Case cases[] = {
        {"OK with an empty list", R"({"RESULT":"OK","DATA":[]})", "0", "OK", "", 0},
        {"EMPTY without DATA", R"({"RESULT":"EMPTY","MESSAGE":"해당 환자가 없습니다."})", "0", "EMPTY",
         "해당 환자가 없습니다.", 0},
        {"EMPTY ignores DATA", R"({"RESULT":"EMPTY","DATA":[)" + Patient("1", "a") + "]}", "0", "EMPTY", "", 0},
        {"HWN error", R"({"RESULT":"FAIL","MESSAGE":"서버 오류"})", "-2", "", "", -1},
        {"result is case-sensitive", R"({"RESULT":"ok","DATA":[]})", "-2", "", "", -1},
        {"OK without DATA", R"({"RESULT":"OK"})", "-2", "", "", -1},
        {"DATA not an array", R"({"RESULT":"OK","DATA":{"PAT_ID":"1"}})", "-2", "", "", -1},
        {"element not an object", R"({"RESULT":"OK","DATA":[)" + Patient("1", "a") + R"(,"x"]})", "-2", "", "", -1},
        {"element lacks a member", R"({"RESULT":"OK","DATA":[{"PAT_ID":"1","PAT_NM":"a","PAT_HP":"h"}]})", "-2", "",
         "", -1},
        {"member not a string", R"({"RESULT":"OK","DATA":[{"PAT_ID":11122233,"PAT_NM":"a","PAT_HP":"h","PAT_DOB":"d"}]})",
         "-2", "", "", -1},
        {"no RESULT", R"({"DATA":[]})", "-2", "", "", -1},
        {"root not an object", R"([1,2])", "-2", "", "", -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const Json::Value answer = AnswerTo(c.answer);
        EXPECT_EQ(answer["correlationId"], "cp-1");
        EXPECT_EQ(answer["resultCode"], c.resultCode);
        EXPECT_EQ(answer["result"], c.result);
        EXPECT_EQ(answer["message"], c.message);
        if (c.patients < 0)
        {
            EXPECT_FALSE(answer.isMember("response"));
        }
        else
        {
            EXPECT_TRUE(answer["response"]["checkPatientArr"].isArray());
            EXPECT_EQ(answer["response"]["checkPatientArr"].size(), static_cast<unsigned>(c.patients));
        }
    }
}
