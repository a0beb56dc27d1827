// The agent, unchanged, on a broker that hospitals run as a cluster: a
// RabbitMQ node with its MQTT plugin, started by with_rabbitmq.sh, which
// passes its MQTT port in KEMVAR_RABBITMQ_MQTT_PORT. The three flows a robot
// meets go through it: the echo, a patient check (with a call to the HWN
// simulator) and a patient call pushed by HWN over TCP. Run alone, without
// the script, every test skips and says so.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
// Set by with_rabbitmq.sh. SetUp skips each test when the variable is missing or empty.
const char* const kPortVariable = "KEMVAR_RABBITMQ_MQTT_PORT";

// EXPECT rather than ASSERT reports a bad payload with its text and lets the test go on with a
// null value.
Json::Value Parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

// parameters must already be JSON text, because it is inserted unquoted. api and correlationId are
// inserted without escaping, so they must not contain quotes.
std::string Request(const std::string& api, const std::string& correlationId, const std::string& parameters)
{
    return R"({"id":"request/)" + api + R"(","version":"1","timestamp":"2024-05-06 07:08:09","correlationId":")" +
           correlationId + R"(","request":)" + parameters + "}";
}

class RabbitMqFlowsTest : public ::testing::Test
{
protected:
    // One simulator serves the whole suite. A failed Start is recorded instead of asserted, and
    // each SetUp asserts that the recorded output is empty.
    static void SetUpTestSuite()
    {
        s_hwn = new CHwnSimulator();
        if (!s_hwn->Start())
            s_hwnOutput = s_hwn->Output();
    }

    static void TearDownTestSuite()
    {
        delete s_hwn;
        s_hwn = nullptr;
    }

    void SetUp() override
    {
        const char* port = std::getenv(kPortVariable);
        if (!port || !*port)
            GTEST_SKIP() << kPortVariable << " is not set: run through tests/rabbitmq/with_rabbitmq.sh";
        // atoi gives 0 for text that is not a number, which ASSERT_GT then rejects.
        m_port = std::atoi(port);
        ASSERT_GT(m_port, 0);
        ASSERT_TRUE(s_hwnOutput.empty()) << s_hwnOutput;
        // Points libraries that read SSL_CERT_FILE at the simulator's CA, replacing any existing
        // value (the last argument is 1).
        setenv("SSL_CERT_FILE", s_hwn->CaPath().c_str(), 1);
        // Clears the simulator's record so CheckPatientThroughHwn sees only its own request.
        ASSERT_TRUE(s_hwn->ClearRequests());

        host.settings["RobotMqttService/port"] = std::to_string(m_port);
        host.settings["RobotMqttService/reconnect-sec"] = "1";
        host.settings["HwnHttpService/host"] = s_hwn->ApiUrl();
        host.settings["HwnTcpService/port"] = "0";
        // Maps the position code that PatientCallPushedByHwn sends as POS_CD to POI_CHAIR_1. The
        // notice's posCd is expected to carry that value.
        host.settings["pos-to-poi/pos01"] = "진료실01;POI_CHAIR_1";
        agent.Initialize();
        agent.serviceStarted = true; // the registration is not what this test is about
        // Port 0 made the system choose the listener's port. outerPort takes that real port, and
        // the push test uses it as the address HWN pushes to.
        agent.tcpService.outerPort = agent.tcpService.listenSocket.LocalPort();
        // The ticker calls agent.Tick every 30 ms, but only while a Qt event loop runs.
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
        ticker.start(30);

        // The broker acknowledges the agent's subscription to server/#.
        ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", "log : Client kemvar agent received SUBACK"); },
                              20s))
            << Lines();
        // The robot client connects only after the agent's subscription is acknowledged, so its
        // first publish cannot arrive before the agent listens.
        robot = std::make_unique<CMqttTestClient>(m_port, "kemvar rabbitmq robot");
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
    }

    void TearDown() override
    {
        // The ticker stops first so that no Tick runs while the agent shuts down. The robot client
        // is dropped before the agent.
        ticker.stop();
        robot.reset();
        agent.Shutdown();
    }

    std::string Lines() const
    {
        std::string all;
        for (const CRecordingHost::Line& line : host.lines)
            all += "[" + line.list + "] " + line.text + "\n";
        return all;
    }

    // The one message the robot receives next.
    CMqttTestClient::Message NextMessage()
    {
        // On timeout this returns an empty Message, so the caller's field checks fail instead of
        // indexing an empty list.
        EXPECT_TRUE(robot->WaitForMessages(1, 20s)) << Lines();
        const auto messages = robot->Messages();
        // Clearing here lets each call return the next message rather than the same first one.
        robot->ClearMessages();
        return messages.empty() ? CMqttTestClient::Message{} : messages.front();
    }

    static CHwnSimulator* s_hwn;
    static std::string s_hwnOutput;
    int m_port = 0;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    QTimer ticker;
    std::unique_ptr<CMqttTestClient> robot;
};

CHwnSimulator* RabbitMqFlowsTest::s_hwn = nullptr;
std::string RabbitMqFlowsTest::s_hwnOutput;
}

TEST_F(RabbitMqFlowsTest, Echo)
{
    ASSERT_TRUE(robot->Publish("server/echoMessage", Request("echoMessage", "rabbit-echo", R"({"message":"안녕"})")));
    const CMqttTestClient::Message message = NextMessage();
    EXPECT_EQ(message.topic, "client/echoMessage");
    const Json::Value answer = Parsed(message.payload);
    EXPECT_EQ(answer["correlationId"], "rabbit-echo");
    EXPECT_EQ(answer["resultCode"], "0");
    EXPECT_EQ(answer["result"], "OK");
    EXPECT_NE(message.payload.find("안녕"), std::string::npos) << message.payload;
}

TEST_F(RabbitMqFlowsTest, CheckPatientThroughHwn)
{
    ASSERT_TRUE(robot->Publish("server/checkPatient", Request("checkPatient", "rabbit-check", R"({"patId":"11122233"})")));
    const CMqttTestClient::Message message = NextMessage();
    EXPECT_EQ(message.topic, "client/checkPatient");
    const Json::Value answer = Parsed(message.payload);
    EXPECT_EQ(answer["correlationId"], "rabbit-check");
    EXPECT_EQ(answer["resultCode"], "0");
    ASSERT_EQ(answer["response"]["checkPatientArr"].size(), 1u) << message.payload;
    EXPECT_EQ(answer["response"]["checkPatientArr"][0]["patNm"], "사아자");
    std::vector<CHwnSimulator::Request> requests;
    // The agent must have made exactly one HWN call for one check, with the expected API name.
    ASSERT_TRUE(s_hwn->Requests(requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].api, "RBT_CheckPatient");
}

TEST_F(RabbitMqFlowsTest, PatientCallPushedByHwn)
{
    Json::Value push = Parsed(R"({"api":"RBT_CallPatientForTreatment","PAT_ID":"11122233","PAT_NM":"사아자",)"
                              R"("DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"Slot1","CHAIR_NM":"체어1",)"
                              R"("DR_CD":"00000001","DR_NM":"최의사","POS_CD":"진료실01","POS_NM":"제1진료실",)"
                              R"("expect_replies":0})");
    // addr tells the simulator where to push: the agent's TCP listener on loopback.
    push["addr"] = "127.0.0.1:" + std::to_string(agent.tcpService.outerPort);
    Json::Value reply;
    ASSERT_TRUE(s_hwn->Push(push, reply)) << s_hwn->Output();
    const CMqttTestClient::Message message = NextMessage();
    EXPECT_EQ(message.topic, "client/callPatientForTreatment");
    const Json::Value notice = Parsed(message.payload);
    EXPECT_EQ(notice["id"], "notice/callPatientForTreatment");
    EXPECT_EQ(notice["notice"]["patId"], "11122233");
    EXPECT_EQ(notice["notice"]["posCd"], "POI_CHAIR_1");
}
