/*
 * Runs a fully initialised agent against two shared external processes: a mosquitto broker and the
 * HWN simulator, both started once per suite. Each test writes a fresh INI file into a temporary
 * directory and reads it through CIniHost. Ticks come from a 30 ms QTimer that only starts when
 * Run() is called. Tests wait on real outcomes such as serviceStarted, log lines and robot
 * messages, and ask the simulator which HTTP requests it received. Jumps in time are made by
 * raising clockOffset, which the agent's clock adds to the steady clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <QTimer>

#include "core/Clock.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/KemvarAgentTask.h"
#include "core/PrivateProfile.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/JsonPrinter.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

// The HWN side end to end: the agent, ticked every 30 ms and reading its
// settings from a real INI file, registers with the HWN simulator (which checks
// the advertised address over TCP before it answers), and relays the simulator's
// patient-call pushes through a real mosquitto broker to a robot client.
namespace
{
// The broker's acknowledgement of the agent's subscription. The relay test waits for it before
// pushing, so the agent is subscribed when the notice is published.
const char* const kSubackLine = "log : Client kemvar agent received SUBACK";

// A parse failure is reported as a test failure showing the text, and the test carries on.
Json::Value Parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

// Logs recorded as in the recording host; settings from an INI file, each read
// written back as the desktop host does.
class CIniHost final : public CKemvarAgentCallback
{
public:
    void OnTaskLog(CKemvarAgentTask* task, const std::string& text) override { record.OnTaskLog(task, text); }
    void OnLog(const std::string& category, const std::string& text) override { record.OnLog(category, text); }
    void OnPosList(const std::vector<TreatmentPosition>& positions) override { record.OnPosList(positions); }
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override
    {
        return profile.ReadWriteString(section, key, defaultValue);
    }
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override
    {
        return profile.ReadWriteInt(section, key, defaultValue);
    }

    CRecordingHost record;
    CPrivateProfile profile;
};

class HwnTasksThroughHwnTest : public ::testing::Test
{
protected:
    // The broker and the simulator live for the whole suite. A failed start leaves a pointer set
    // but unusable, and SetUp checks both before each test.
    static void SetUpTestSuite()
    {
        s_broker = new CMosquittoBroker();
        ASSERT_TRUE(s_broker->Start()) << s_broker->Output();
        s_hwn = new CHwnSimulator();
        ASSERT_TRUE(s_hwn->Start()) << s_hwn->Output();
    }

    static void TearDownTestSuite()
    {
        delete s_hwn;
        s_hwn = nullptr;
        delete s_broker;
        s_broker = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_broker && s_hwn);
        // Each test starts with no recorded requests and an empty behaviour object. SSL_CERT_FILE
        // is overwritten so the agent's TLS checks use the simulator's CA.
        ASSERT_TRUE(s_hwn->ClearRequests()) << s_hwn->Output();
        ASSERT_TRUE(s_hwn->SetBehaviour(Json::Value(Json::objectValue)));
        setenv("SSL_CERT_FILE", s_hwn->CaPath().c_str(), 1);

        ASSERT_TRUE(dir.isValid());
        const std::string path = dir.filePath("KemvarAgent.ini").toStdString();
        // The INI points the agent at the broker and the simulator. It binds a free TCP port and
        // retries registration every 30 s. Its pos-to-poi lines map 진료실01 to POI_DOOR_1 and X-RAY
        // to POI_XRAY, which the relay and test-call checks expect.
        std::ofstream(path) << "[RobotMqttService]\nport=" << s_broker->Port() << "\nreconnect-sec=1\n"
                            << "[HwnHttpService]\nhost=" << s_hwn->ApiUrl() << "\n"
                            << "[HwnTcpService]\nport=0\n"
                            << "[startService]\nreconnect=30\n"
                            << "[pos-to-poi]\npos02=\npos03=진료실01;POI_DOOR_1\npos04=X-RAY;POI_XRAY;2F\n";
        host.profile.SetPath(path);

        // The steady clock plus clockOffset, so a test can jump ahead without waiting.
        agent.SetClock([this] { return SteadyClockNowMs() + clockOffset; });
        agent.Initialize();
        // Listening on a free port: advertise the one we got.
        agent.tcpService.outerPort = agent.tcpService.listenSocket.LocalPort();
        // Only the connection is made here; no tick runs until Run() starts the timer.
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
    }

    // Starts the host's 30 ms tick; its first tick fires the registration.
    void Run() { ticker.start(30); }

    void TearDown() override
    {
        // The timer stops first, so no tick reaches the agent during or after Shutdown.
        ticker.stop();
        agent.Shutdown();
    }

    std::string AgentAddress() const { return "127.0.0.1:" + std::to_string(agent.tcpService.outerPort); }

    // Counts only the RBT_StartService calls among everything the simulator recorded.
    std::size_t StartServiceCalls()
    {
        std::vector<CHwnSimulator::Request> requests;
        EXPECT_TRUE(s_hwn->Requests(requests));
        std::size_t count = 0;
        for (const auto& request : requests)
            count += request.api == "RBT_StartService";
        return count;
    }

    bool WaitRegistered() { return WaitUntil([&] { return agent.serviceStarted; }, 20s); }

    // Static because the broker and the simulator are shared by every test in the suite.
    static CMosquittoBroker* s_broker;
    static CHwnSimulator* s_hwn;
    QTemporaryDir dir;
    std::int64_t clockOffset = 0;
    CIniHost host;
    CKemvarAgent agent{&host};
    QTimer ticker;
};

CMosquittoBroker* HwnTasksThroughHwnTest::s_broker = nullptr;
CHwnSimulator* HwnTasksThroughHwnTest::s_hwn = nullptr;
}

TEST_F(HwnTasksThroughHwnTest, RegistersOnceHwnHasCheckedTheAddress)
{
    Run();
    ASSERT_TRUE(WaitRegistered()) << s_hwn->Output();
    std::vector<CHwnSimulator::Request> requests;
    ASSERT_TRUE(s_hwn->Requests(requests));
    // Registration took a single HTTP call, because the simulator checked the address before
    // answering.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Parsed(requests[0].body)["AGT_ADDR"], AgentAddress());
    EXPECT_EQ(Parsed(requests[0].body)["AGT_GB"], "HWN");
    EXPECT_TRUE(host.record.HasLine("HwnTcp", R"(receive : {"_API_NAME": "RBT_GetRobotAgentInfo"})"))
        << s_hwn->Output();
    EXPECT_EQ(host.record.LinesOf("FireStartService"), (std::vector<std::string>{"state: 1", "state: 2", "state: 0"}));

    // Registered: hours later the tick still leaves HWN alone.
    clockOffset += 3600 * 1000;
    SpinFor(300ms);
    EXPECT_EQ(StartServiceCalls(), 1u);
}

TEST_F(HwnTasksThroughHwnTest, AnswerWithoutTheAddressCheckIsRetriedAfterTheInterval)
{
    // The simulator answers the first registration without checking the address. The answer
    // therefore reaches the task in state 1, which logs "invalid state" and returns it to 0.
    ASSERT_TRUE(s_hwn->SetBehaviour(Parsed(R"({"skip_tcp":true,"count":1})")));
    Run();
    ASSERT_TRUE(WaitUntil([&] { return host.record.HasLine("General", "error : invalid state"); }, 20s))
        << s_hwn->Output();
    EXPECT_FALSE(agent.serviceStarted);
    EXPECT_EQ(agent.startServiceTask->state, 0);

    SpinFor(300ms);
    EXPECT_EQ(StartServiceCalls(), 1u) << "retried before the interval";
    // Jumping 30 s matches the reconnect=30 in the INI, so the next tick registers again, this
    // time with the address check.
    clockOffset += 30 * 1000;
    ASSERT_TRUE(WaitRegistered()) << s_hwn->Output();
    EXPECT_EQ(StartServiceCalls(), 2u);
}

// Once registered the task is idle, so an address check sent by HWN gets the fixed refusal with
// DATA [null].
TEST_F(HwnTasksThroughHwnTest, RefusesAnAddressCheckNobodyAskedFor)
{
    Run();
    ASSERT_TRUE(WaitRegistered()) << s_hwn->Output();
    Json::Value push;
    push["api"] = "RBT_GetRobotAgentInfo";
    push["addr"] = AgentAddress();
    Json::Value answer;
    ASSERT_TRUE(s_hwn->Push(push, answer)) << s_hwn->Output();
    const Json::Value reply = Parsed(JsonMemberText(answer, "reply"));
    EXPECT_EQ(reply["RESULT"], "ERROR");
    EXPECT_EQ(reply["MESSAGE"], "비정상적 접근 오류");
    EXPECT_EQ(reply["DATA"], Parsed("[null]"));
}

TEST_F(HwnTasksThroughHwnTest, RelaysAPushToTheRobotWithThePointOfInterestFromTheIniFile)
{
    Run();
    CMqttTestClient robot(s_broker->Port(), "kemvar test robot tcp");
    ASSERT_TRUE(robot.Connect());
    ASSERT_TRUE(robot.Subscribe("client/#"));
    ASSERT_TRUE(WaitUntil([&] { return host.record.HasLine("RobotMqtt", kSubackLine); })) << s_broker->Output();

    // POS_CD 진료실01 is looked up in the INI's pos-to-poi section. The notice carries POI_DOOR_1 as
    // both posCd and posNm, and an empty patDob and patHp because the push has neither.
    Json::Value push = Parsed(R"({"api":"RBT_CallPatientForTreatment","PAT_ID":"11122233","PAT_NM":"사아자",)"
                              R"("DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"Slot1","CHAIR_NM":"체어1",)"
                              R"("DR_CD":"00000001","DR_NM":"최의사","POS_CD":"진료실01","POS_NM":"제1진료실",)"
                              R"("expect_replies":0})");
    push["addr"] = AgentAddress();
    Json::Value answer;
    ASSERT_TRUE(s_hwn->Push(push, answer)) << s_hwn->Output();
    ASSERT_TRUE(robot.WaitForMessages(1)) << s_broker->Output();

    const auto messages = robot.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "client/callPatientForTreatment");
    const Json::Value notice = Parsed(messages[0].payload);
    EXPECT_EQ(notice["id"], "notice/callPatientForTreatment");
    EXPECT_EQ(notice["notice"],
              Parsed(R"({"patId":"11122233","patNm":"사아자","patDob":"","patHp":"","deptCd":"50","deptNm":"치과",)"
                     R"("chairCd":"Slot1","chairNm":"체어1","drCd":"00000001","drNm":"최의사",)"
                     R"("posCd":"POI_DOOR_1","posNm":"POI_DOOR_1"})"));
    EXPECT_NE(messages[0].payload.find("사아자"), std::string::npos) << "UTF-8 on the wire, not escapes";
}

TEST_F(HwnTasksThroughHwnTest, TestCallIsPushedBackAnsweredOnceAndRelayed)
{
    Run();
    ASSERT_TRUE(WaitRegistered()) << s_hwn->Output();
    CMqttTestClient robot(s_broker->Port(), "kemvar test robot tcp call");
    ASSERT_TRUE(robot.Connect());
    ASSERT_TRUE(robot.Subscribe("client/callPatientForTreatment"));
    // Clearing the requests leaves only the test call's HTTP request to count.
    ASSERT_TRUE(s_hwn->ClearRequests());

    // The operator's "Test CallPatient - 2": HWN receives the test call, pushes
    // it to the registered address and answers the HTTP call after the agent's "OK".
    agent.callPatientTask->testPosCode = "X-RAY";
    agent.callPatientTask->testPosName = "X-RAY";
    agent.callPatientTask->Fire();
    ASSERT_TRUE(robot.WaitForMessages(1)) << s_hwn->Output();
    ASSERT_TRUE(WaitUntil([&] { return agent.callPatientTask->state == 0; }, 10s));

    EXPECT_EQ(Parsed(robot.Messages()[0].payload)["notice"]["posCd"], "POI_XRAY");
    EXPECT_EQ(host.record.LinesOf("FireCallPatientForTreatment"),
              (std::vector<std::string>{"state: 1", "state: 2", "state: 0"}));
    // Counts OK replies sent over TCP, excluding any reply carrying AGT_INFO. Exactly one must
    // remain: the agent's answer to the pushed call.
    std::size_t okReplies = 0;
    for (const std::string& line : host.record.LinesOf("HwnTcp"))
        okReplies += line.rfind("send : ", 0) == 0 && line.find("\"RESULT\" : \"OK\"") != std::string::npos &&
                     line.find("AGT_INFO") == std::string::npos;
    EXPECT_EQ(okReplies, 1u);
    std::vector<CHwnSimulator::Request> requests;
    ASSERT_TRUE(s_hwn->Requests(requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Parsed(requests[0].body)["_PLATFORM_ID"], "EMR");
}

TEST_F(HwnTasksThroughHwnTest, ShowsTheTreatmentPositionsOfHwn)
{
    // With serviceStarted already set, the tick does not start a registration while the positions
    // are fetched.
    agent.serviceStarted = true; // keep the registration out of the way
    Run();
    agent.treatmentPosTask->Fire();
    ASSERT_TRUE(WaitUntil([&] { return !host.record.posLists.empty(); }, 10s)) << s_hwn->Output();
    EXPECT_EQ(host.record.posLists[0], (std::vector<TreatmentPosition>{{"진료실01", "제1진료실"},
                                                                       {"진료실02", "제2진료실"},
                                                                       {"진료실03", "제3진료실"},
                                                                       {"X-RAY", "방사선촬영실"},
                                                                       {"수납", "원무과 수납창구"}}));
    EXPECT_EQ(agent.treatmentPosTask->state, 0);
}
