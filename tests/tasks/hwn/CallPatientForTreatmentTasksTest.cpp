#include "tests/tasks/hwn/HwnTaskHarness.h"

#include "core/TextEncoding.h"
#include "tasks/hwn/AckCallPatientForTreatmentHwnTcpTask.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"

using namespace std::chrono_literals;

namespace
{
class CallPatientTest : public HwnTaskHarness
{
protected:
    CallPatientTest()
    {
        host.settings["pos-to-poi/pos07"] = "진료실01;POI_A";
        host.settings["pos-to-poi/pos08"] = "진료실02;POI_B;extra";
        // The list order of the agent: the test task answers before the relay relays.
        fire = Add<CFireCallPatientForTreatmentHwnHttpTask>();
        ack = Add<CAckCallPatientForTreatmentHwnTcpTask>();
        ConnectHwn();
    }

    static std::string CallFrame(const std::string& members)
    {
        return R"({"_API_NAME":"RBT_CallPatientForTreatment")" + members + "}";
    }

    // Nothing more arrives from the agent on the HWN connection.
    void ExpectNoReply()
    {
        SpinFor(20ms);
        hwn.Pump();
        EXPECT_TRUE(hwn.frames.empty());
    }

    CFireCallPatientForTreatmentHwnHttpTask* fire = nullptr;
    CAckCallPatientForTreatmentHwnTcpTask* ack = nullptr;
};
}

TEST_F(CallPatientTest, RelaysEveryPushAsANoticeWithThePointOfInterest)
{
    struct Case
    {
        const char* why;
        std::string frame;
        const char* notice; // the expected "notice" object, or nullptr for no publication
        bool unmapped;      // counted as a call with an unmapped position, for the host to warn
    };
    const std::vector<Case> cases = {
        {"a mapped position goes out as the point of interest, as code and name",
         CallFrame(R"(,"PAT_ID":"11122233","PAT_NM":"사아자","DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"Slot1",)"
                   R"("CHAIR_NM":"체어1","DR_CD":"00000001","DR_NM":"최의사","POS_CD":"진료실01","POS_NM":"제1진료실")"),
         R"({"patId":"11122233","patNm":"사아자","patDob":"","patHp":"","deptCd":"50","deptNm":"치과",)"
         R"("chairCd":"Slot1","chairNm":"체어1","drCd":"00000001","drNm":"최의사","posCd":"POI_A","posNm":"POI_A"})", false},
        {"a third field in the setting is ignored", CallFrame(R"(,"POS_CD":"진료실02")"),
         R"({"patId":"","patNm":"","patDob":"","patHp":"","deptCd":"","deptNm":"","chairCd":"","chairNm":"",)"
         R"("drCd":"","drNm":"","posCd":"POI_B","posNm":"POI_B"})", false},
        {"an unmapped position goes out unchanged; POS_NM plays no part",
         CallFrame(R"(,"POS_CD":"X-RAY","POS_NM":"방사선촬영실")"),
         R"({"patId":"","patNm":"","patDob":"","patHp":"","deptCd":"","deptNm":"","chairCd":"","chairNm":"",)"
         R"("drCd":"","drNm":"","posCd":"X-RAY","posNm":"X-RAY"})", true},
        {"numbers read as text, arrays and objects as nothing",
         CallFrame(R"(,"PAT_ID":11122233,"PAT_NM":["x"],"DEPT_CD":{"a":1},"DR_CD":true,"POS_CD":null)"),
         R"({"patId":"11122233","patNm":"","patDob":"","patHp":"","deptCd":"","deptNm":"","chairCd":"",)"
         R"("chairNm":"","drCd":"true","drNm":"","posCd":"","posNm":""})", true},
        {"another API is not relayed", R"({"_API_NAME":"RBT_CallPatientForTreatmentX","POS_CD":"진료실01"})",
         nullptr, false},
        {"a root that is not an object is not relayed", R"(["RBT_CallPatientForTreatment"])", nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        published.clear();
        const CAgentStats::UnmappedPositions before = agent.stats.unmapped;
        Push(c.frame);
        EXPECT_EQ(agent.stats.unmapped.calls, before.calls + (c.unmapped ? 1 : 0));
        if (c.unmapped)
        {
            EXPECT_EQ(agent.stats.unmapped.lastCode, JsonMemberText(Parsed(c.frame), "POS_CD"));
            EXPECT_GT(agent.stats.unmapped.lastUnixMs, 0);
        }
        if (!c.notice)
        {
            EXPECT_TRUE(published.empty());
            continue;
        }
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].topic, "client/callPatientForTreatment");
        const Json::Value& message = published[0].message;
        EXPECT_EQ(message.getMemberNames(), (std::vector<std::string>{"id", "notice", "timestamp", "version"}));
        EXPECT_EQ(message["id"], "notice/callPatientForTreatment");
        EXPECT_EQ(message["version"], "1");
        EXPECT_TRUE(std::regex_match(JsonMemberText(message, "timestamp"),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        EXPECT_EQ(message["notice"], Parsed(c.notice));
    }
    // The relay never answers HWN and never leaves idle.
    ExpectNoReply();
    EXPECT_EQ(ack->state, 0);
    EXPECT_EQ(fire->state, 0);
}

TEST_F(CallPatientTest, TestCallAnswersItsPushOnceAndEndsWithTheHttpAnswer)
{
    // The operator's test: the agent asks HWN to call the test patient, HWN
    // pushes the call back, the test task answers "OK" and the relay tells the robot.
    fire->testPosCode = "진료실01";
    fire->testPosName = "진료실01";
    fire->Fire();
    ASSERT_EQ(submitted.size(), 1u);
    Json::Value expected = CommonMembers("RBT_CallPatientForTreatment", "RBT");
    const Json::Value own = Parsed(R"({"_PLATFORM_ID":"EMR","PAT_ID":"00001","PAT_NM":"가나다","DEPT_CD":"50",)"
                                   R"("DEPT_NM":"치과","CHAIR_CD":"Slot1","CHAIR_NM":"체어1","DR_CD":"00000000",)"
                                   R"("DR_NM":"라마바","POS_CD":"진료실01","POS_NM":"진료실01"})");
    for (const std::string& name : own.getMemberNames())
        expected[name] = own[name];
    EXPECT_EQ(submitted[0], expected);
    EXPECT_EQ(fire->state, 1);
    EXPECT_EQ(fire->deadline, now + 30000);

    const std::string push = CallFrame(R"(,"PAT_ID":"00001","POS_CD":"진료실01")");
    Push(push);
    ASSERT_TRUE(hwn.WaitFrames(1));
    const Json::Value reply = Reply(hwn.frames[0]);
    EXPECT_EQ(reply["RESULT"], "OK");
    EXPECT_EQ(reply["MESSAGE"], "");
    EXPECT_EQ(reply["DATA"], PlainData());
    EXPECT_EQ(fire->state, 2);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message["notice"]["posCd"], "POI_A");

    // A second push while waiting for the HTTP answer: relayed, not answered.
    hwn.frames.clear();
    Push(push);
    EXPECT_EQ(published.size(), 2u);
    ExpectNoReply();

    Answer(R"({"RESULT":"OK"})");
    EXPECT_EQ(fire->state, 0);
    EXPECT_EQ(host.LinesOf("FireCallPatientForTreatment"),
              (std::vector<std::string>{"state: 1", "state: 2", "state: 0"}));

    // Idle again: a push is relayed but not answered.
    Push(push);
    EXPECT_EQ(published.size(), 3u);
    ExpectNoReply();

    // Each task counts what it did: one test call, three pushes relayed.
    EXPECT_EQ(agent.stats.Tasks().at(fire->name).accepted, 1u);
    EXPECT_EQ(agent.stats.Tasks().at(ack->name).accepted, 3u);
    EXPECT_EQ(agent.stats.Tasks().at(ack->name).relayed, 3u);
}

TEST_F(CallPatientTest, TestCallRefusesToStartTwiceOrWithoutAPoster)
{
    fire->Fire();
    ASSERT_EQ(fire->state, 1);
    host.Clear();
    FreePosters();
    fire->Fire();
    EXPECT_EQ(submitted.size(), 1u);
    EXPECT_EQ(fire->state, 1);
    EXPECT_EQ(host.LinesOf("FireCallPatientForTreatment"), (std::vector<std::string>{"error: sending.."}));
    EXPECT_TRUE(host.HasLine("General", "task : error: sending.."));

    // Any HTTP answer ends the wait, whatever it says.
    Answer(R"({"unrelated":true})");
    EXPECT_EQ(fire->state, 0);

    host.Clear();
    FillPosters();
    fire->Fire();
    EXPECT_EQ(fire->state, 0);
    EXPECT_EQ(host.LinesOf("FireCallPatientForTreatment"), (std::vector<std::string>{"http error"}));
}

TEST_F(CallPatientTest, RelaysTextThatIsNotUtf8AsValidUtf8KeepingTheCharactersAround)
{
    // A robot's JSON parser may drop a whole notice that is not valid UTF-8:
    // whatever HWN pushes, the robot gets U+FFFD in place of what is not a
    // character, and everything else as it was.
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* why;
        std::string patNm;    // as it stands in the frame, between quotes
        std::string expected; // as the robot reads it
    };
    const std::vector<Case> cases = {
        {"a byte that never starts a character", "가\xFF나", "가" + kReplacement + "나"},
        {"a multi-byte sequence cut short", "가\xEA\xB0", "가" + kReplacement + kReplacement},
        {"an escaped lone low surrogate", "가\\udc00나", "가" + kReplacement + "나"},
        {"an escaped lone high surrogate", "가\\ud800나", "가" + kReplacement + "나"},
    };
    std::vector<std::string> texts;
    agent.mqttService.SetPublishObserver(
        [&](const std::string&, const std::string& text) { texts.push_back(text); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        texts.clear();
        Push(CallFrame(R"(,"PAT_ID":"7","PAT_NM":")" + c.patNm + R"(","POS_CD":"진료실01")"));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(IsValidUtf8(texts[0])) << texts[0];
        const Json::Value notice = Parsed(texts[0])["notice"];
        EXPECT_EQ(notice["patNm"].asString(), c.expected);
        EXPECT_EQ(notice["posCd"].asString(), "POI_A");
        for (const std::string& line : host.LinesOf("HwnTcp"))
            EXPECT_TRUE(IsValidUtf8(line)) << line;
    }
}
