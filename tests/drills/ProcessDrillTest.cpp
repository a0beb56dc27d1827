// Drills on the real executable, run headless with a real broker and the HWN
// simulator: what its standard output shows of HWN's company password, and
// how it stops when the service manager sends SIGTERM in the middle of a
// transfer that HWN is slow to answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "core/JsonText.h"
#include "tests/drills/AgentProcess.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"

using namespace std::chrono_literals;

namespace
{
// Quotes and a backslash: the log's JSON text escapes them, so a mask that
// only looked for the plain value would miss it there.
const char* const kPassword = R"(pa"ss\w0rd-7Zq)";
const char* const kPasswordTail = "w0rd-7Zq"; // in the plain and the escaped form alike

std::string CheckPatientRequest(const std::string& correlationId)
{
    return R"({"id":"request/checkPatient","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":")" +
           correlationId + R"(","request":{"patId":"11122233"}})";
}

// A broker, the simulator and a settings directory pointing the agent at both.
class ProcessDrillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.Start()) << broker.Output();
        ASSERT_TRUE(hwn.Start()) << hwn.Output();
        ASSERT_TRUE(directory.isValid());
        // The executable inherits the environment: it trusts the simulator's CA.
        setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
        std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
            // Registration tells HWN a port where nothing listens, so the
            // simulator's check never reaches another test's agent.
            << "[HwnTcpService]\r\nport=0\r\nouterPort=1\r\n"
            << "[HwnHttpService]\r\nhost=" << hwn.ApiUrl() << "\r\ncompPw=" << kPassword << "\r\n"
            << "[RobotMqttService]\r\nport=" << broker.Port() << "\r\n";
        ASSERT_TRUE(agent.Start(directory.path().toStdString()));
        ASSERT_TRUE(agent.WaitForOutput("received SUBACK")) << agent.Output() << agent.ErrorOutput();
        robot = std::make_unique<CMqttTestClient>(broker.Port());
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
    }

    CMosquittoBroker broker;
    CHwnSimulator hwn;
    QTemporaryDir directory;
    CAgentProcess agent;
    std::unique_ptr<CMqttTestClient> robot;
};
}

TEST_F(ProcessDrillTest, PasswordIsMaskedOnStandardOutputAndSentWholeToHwn)
{
    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("pw")));
    ASSERT_TRUE(robot->WaitForMessages(1, 20s)) << agent.Output();
    std::vector<CHwnSimulator::Request> requests;
    ASSERT_TRUE(hwn.Requests(requests));
    ASSERT_FALSE(requests.empty());

    // On the wire: the real value in the header line and in the body of
    // every request (the registration at start and the robot's call).
    for (const CHwnSimulator::Request& request : requests)
    {
        SCOPED_TRACE(request.api);
        std::string header;
        for (const auto& [name, value] : request.headers)
            if (name == "HWN_HWA_HDR_COMP_PASS")
                header = value;
        EXPECT_EQ(header, kPassword);
        Json::Value body;
        ASSERT_TRUE(ParseJson(request.body, body)) << request.body;
        EXPECT_EQ(JsonMemberText(body, "_COMP_PASS"), kPassword);
    }

    int status = -1;
    std::chrono::milliseconds elapsed{};
    EXPECT_TRUE(agent.Terminate(status, elapsed));
    const std::string output = agent.Output() + agent.ErrorOutput();
    EXPECT_NE(output.find(R"("_COMP_PASS" : "***")"), std::string::npos) << output;
    EXPECT_EQ(output.find(kPasswordTail), std::string::npos) << "the password leaked:\n" << output;
}

TEST_F(ProcessDrillTest, SigtermDuringASlowTransferEndsTheProcessPromptlyWithStatusZero)
{
    Json::Value slow;
    slow["delay_ms"] = 60000;
    ASSERT_TRUE(hwn.SetBehaviour(slow));
    ASSERT_TRUE(hwn.ClearRequests());
    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("slow")));
    std::vector<CHwnSimulator::Request> requests;
    ASSERT_TRUE(hwn.WaitForRequests(1, requests)) << agent.Output();

    int status = -1;
    std::chrono::milliseconds elapsed{};
    ASSERT_TRUE(agent.Terminate(status, elapsed)) << agent.Output() << agent.ErrorOutput();
    EXPECT_EQ(status, 0) << agent.ErrorOutput();
    EXPECT_LT(elapsed, 11s);
    RecordProperty("sigterm_to_exit_ms", static_cast<int>(elapsed.count()));
}
