// Drills on the message journal through the real executable, with a real
// broker, the HWN simulator and a real SQLite file: what one robot request
// leaves behind (its HWN call, HWN's answer and the robot's answer under one
// trace id) as --history and --trace show it, and a damaged journal file
// that must not keep the agent from relaying.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/JsonText.h"
#include "tests/drills/AgentProcess.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
const char* const kJournalName = "KemvarAgentApp.journal.sqlite";

std::string CheckPatientRequest(const std::string& correlationId, const std::string& patId)
{
    return R"({"id":"request/checkPatient","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":")" +
           correlationId + R"(","request":{"patId":")" + patId + R"("}})";
}

std::string EchoRequest(const std::string& correlationId)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":")" +
           correlationId + R"(","request":{"message":"journal"}})";
}

struct History
{
    int status = -1;
    std::string output;
    std::string error;
    std::vector<Json::Value> records; // with --json
};

class JournalDrillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.Start()) << broker.Output();
        ASSERT_TRUE(hwn.Start()) << hwn.Output();
        ASSERT_TRUE(directory.isValid());
        setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
        std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
            << "[HwnTcpService]\r\nport=" << tcpPort << "\r\nouterPort=1\r\n"
            << "[HwnHttpService]\r\nhost=" << hwn.ApiUrl() << "\r\ncompPw=secret-727\r\n"
            << "[RobotMqttService]\r\nport=" << broker.Port() << "\r\n";
    }

    void StartAgent()
    {
        ASSERT_TRUE(agent.Start(Directory()));
        ASSERT_TRUE(agent.WaitForOutput("received SUBACK")) << agent.Output() << agent.ErrorOutput();
        // HWN's answers name no request: the registration's answer must be in
        // before a robot request's call, or the robot's task would take it.
        ASSERT_TRUE(agent.WaitForOutput("[HwnHttp] response")) << agent.Output();
        robot = std::make_unique<CMqttTestClient>(broker.Port());
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
    }

    std::string Directory() const { return directory.path().toStdString(); }
    std::string JournalPath() const { return directory.filePath(kJournalName).toStdString(); }

    History Run(std::vector<std::string> arguments)
    {
        History history;
        history.status = CAgentProcess::RunCommand(arguments, history.output, history.error);
        if (std::find(arguments.begin(), arguments.end(), "--json") == arguments.end())
            return history;
        std::size_t start = 0;
        for (std::size_t end; (end = history.output.find('\n', start)) != std::string::npos; start = end + 1)
        {
            Json::Value record;
            EXPECT_TRUE(ParseJson(history.output.substr(start, end - start), record)) << history.output;
            history.records.push_back(record);
        }
        return history;
    }

    // The journal is written in batches: asks until `count` records match.
    History WaitForHistory(const std::vector<std::string>& arguments, std::size_t count)
    {
        History history;
        WaitUntil(
            [&]
            {
                history = Run(arguments);
                return history.records.size() >= count;
            },
            10s);
        return history;
    }

    const int tcpPort = CHwnTcpPeer::FreePort();
    CMosquittoBroker broker;
    CHwnSimulator hwn;
    QTemporaryDir directory;
    CAgentProcess agent;
    std::unique_ptr<CMqttTestClient> robot;
};
}

// The robot asks for a check-in and an echo. The check-in's chain is four
// records (robot in, HWN call out, HWN answer in, robot answer out) under one
// trace id; the echo's is two. --history finds a chain by its correlation id
// or its patient, --trace prints it with its hops, and the exit status says
// whether anything matched.
TEST_F(JournalDrillTest, EchoAndCheckPatientAreTracedEndToEndThroughHistory)
{
    StartAgent();
    const std::string output = agent.Output();
    const std::size_t settingsLine = output.find("[General] settings : ");
    const std::size_t journalLine = output.find("[General] journal : " + JournalPath() + "\n");
    ASSERT_NE(journalLine, std::string::npos) << output;
    EXPECT_LT(settingsLine, journalLine);
    EXPECT_EQ(output.find("[General]", settingsLine + 1), journalLine) << "the journal's line follows the settings'";
    struct stat info
    {
    };
    ASSERT_EQ(::stat(JournalPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("c-1234", "11122233")));
    ASSERT_TRUE(robot->Publish("server/echoMessage", EchoRequest("e-1")));
    ASSERT_TRUE(robot->WaitForMessages(2, 20s)) << agent.Output();

    const History check = WaitForHistory({"--history", Directory(), "--correlation-id", "c-1234", "--json"}, 4);
    ASSERT_EQ(check.status, 0) << check.error;
    ASSERT_EQ(check.records.size(), 4u) << check.output;
    const std::string trace = check.records[0]["trace_id"].asString();
    EXPECT_FALSE(trace.empty());
    struct Hop
    {
        const char* link;
        const char* direction;
        const char* nameMember;
        const char* name;
    };
    const Hop hops[] = {
        {"robot", "in", "topic", "server/checkPatient"},
        {"hwn-http", "out", "api", "RBT_CheckPatient"},
        {"hwn-http", "in", "api", "RBT_CheckPatient"},
        {"robot", "out", "topic", "client/checkPatient"},
    };
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Json::Value& record = check.records[i];
        SCOPED_TRACE(record.toStyledString());
        EXPECT_EQ(record["link"], hops[i].link);
        EXPECT_EQ(record["direction"], hops[i].direction);
        EXPECT_EQ(record[hops[i].nameMember], hops[i].name);
        EXPECT_EQ(record["trace_id"], trace);
        EXPECT_TRUE(record["time"].isString());
        EXPECT_TRUE(record["payload"].isString());
    }
    EXPECT_EQ(check.records[0]["correlation_id"], "c-1234");
    EXPECT_EQ(check.records[0]["patient_id"], "11122233");
    EXPECT_EQ(check.records[3]["correlation_id"], "c-1234");
    EXPECT_EQ(check.records[3]["result"], "0");
    EXPECT_TRUE(check.records[2]["duration_ms"].isDouble()) << "the HWN answer says how long the call took";
    EXPECT_EQ(check.records[2]["result"], "OK");
    // The company password stays out of the journal as it stays out of the log.
    EXPECT_NE(check.records[1]["payload"].asString().find(R"("_COMP_PASS" : "***")"), std::string::npos);
    EXPECT_EQ(check.output.find("secret-727"), std::string::npos);

    const History echo = WaitForHistory({"--history", Directory(), "--correlation-id", "e-1", "--json"}, 2);
    ASSERT_EQ(echo.records.size(), 2u) << echo.output;
    EXPECT_EQ(echo.records[0]["trace_id"], echo.records[1]["trace_id"]);
    EXPECT_NE(echo.records[0]["trace_id"], trace);

    const History byPatient = Run({"--history", Directory(), "--patient", "11122233", "--json"});
    EXPECT_EQ(byPatient.status, 0);
    EXPECT_EQ(byPatient.records.size(), 4u) << byPatient.output;
    const History byApi = Run({"--history", Directory(), "--api", "RBT_CheckPatient", "--json", "--limit", "1"});
    ASSERT_EQ(byApi.records.size(), 1u);
    EXPECT_EQ(byApi.records[0]["direction"], "in") << "--limit keeps the newest";

    const History traced = Run({"--trace", "c-1234", Directory()});
    EXPECT_EQ(traced.status, 0) << traced.error;
    EXPECT_NE(traced.output.find("trace " + trace + ": 4 records"), std::string::npos) << traced.output;
    EXPECT_EQ(Run({"--trace", trace, Directory()}).output, traced.output);

    const History table = Run({"--history", Directory(), "--since", "10m"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.output.find("client/checkPatient"), std::string::npos) << table.output;

    // Nothing matches: 1; a bad argument: 2.
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"--history", Directory(), "--correlation-id", "never-asked"}, 1},
        {{"--trace", "never-asked", Directory()}, 1},
        {{"--history", Directory(), "--until", "2000-01-01"}, 1},
        {{"--history", Directory(), "--since", "yesterday-ish"}, 2},
        {{"--history", Directory(), "--limit", "0"}, 2},
        {{"--history", Directory(), "--correlation-id"}, 2},
        {{"--json", Directory()}, 2},
        {{"--history", QDir::temp().filePath("kemvar-no-such-directory").toStdString()}, 1},
    };
    for (const Case& c : cases)
    {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(Run(c.arguments).status, c.status);
    }
    // Records that match but cannot be written out (a full disk): 3, with the reason.
    std::string unused;
    std::string error;
    EXPECT_EQ(CAgentProcess::RunCommand({"--history", Directory(), "--json"}, unused, error, "/dev/full"), 3);
    EXPECT_NE(error.find("cannot write the records: No space left on device"), std::string::npos) << error;
}

// HWN refuses a call with an HTTP error status, then checks the agent's
// address when nobody asked it to. The journal keeps the status and what HWN
// said with it (the task only sees an empty answer), and the agent's reply to
// the check with its RESULT and the API it answers, under the frame's trace id.
TEST_F(JournalDrillTest, AnErrorStatusAndTheReplyToAFrameAreRecordedWithTheirResults)
{
    StartAgent();
    Json::Value refuse(Json::objectValue);
    refuse["status"] = 503;
    refuse["count"] = 1;
    ASSERT_TRUE(hwn.SetBehaviour(refuse));
    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("c-503", "44455566")));

    // The robot's answer waits for the task's deadline; the call's records are in at once.
    const History check = WaitForHistory({"--history", Directory(), "--correlation-id", "c-503", "--json"}, 3);
    ASSERT_EQ(check.records.size(), 3u) << check.output << agent.Output();
    const Json::Value& answer = check.records[2];
    EXPECT_EQ(answer["link"], "hwn-http");
    EXPECT_EQ(answer["direction"], "in");
    EXPECT_EQ(answer["result"], "HTTP 503");
    EXPECT_NE(answer["payload"].asString().find("simulated HTTP status 503"), std::string::npos) << check.output;
    EXPECT_TRUE(answer["duration_ms"].isDouble());

    // HWN checks the agent's address out of turn: the agent refuses with "ERROR".
    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(tcpPort));
    ASSERT_TRUE(peer.SendFrame(R"({"_API_NAME":"RBT_GetRobotAgentInfo"})"));
    ASSERT_TRUE(peer.WaitFrames(1)) << agent.Output();

    const History query = WaitForHistory({"--history", Directory(), "--api", "RBT_GetRobotAgentInfo", "--json"}, 2);
    ASSERT_EQ(query.records.size(), 2u) << query.output;
    const Json::Value& frame = query.records[0];
    const Json::Value& reply = query.records[1];
    EXPECT_EQ(frame["direction"], "in");
    EXPECT_EQ(reply["link"], "hwn-tcp");
    EXPECT_EQ(reply["direction"], "out");
    EXPECT_EQ(reply["kind"], "reply");
    EXPECT_EQ(reply["result"], "ERROR");
    EXPECT_EQ(reply["trace_id"], frame["trace_id"]);
    EXPECT_FALSE(reply["peer"].asString().empty());
}

// HWN's answers name no request, so a task waiting for its own call takes
// whichever answer comes first. What it sends the robot stays in its own
// request's chain, with an event naming the call whose answer it took; the
// other request's chain gets none of it.
TEST_F(JournalDrillTest, AnAnswerTakenFromAnotherCallStaysInTheRequestsChainAndSaysSo)
{
    StartAgent();
    Json::Value slow(Json::objectValue);
    slow["delay_ms"] = 1500;
    slow["count"] = 2;
    ASSERT_TRUE(hwn.SetBehaviour(slow));
    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("b-1", "11122233")));
    SpinFor(300ms);
    ASSERT_TRUE(robot->Publish(
        "server/getReservation",
        R"({"id":"request/getReservation","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":"b-2",)"
        R"("request":{"patId":"20240001","hpNo":"010-1234-5678","startDt":"","endDt":""}})"));
    ASSERT_TRUE(robot->WaitForMessages(2, 20s)) << agent.Output();

    // Request, call, the event, the robot's answer, and the call's own answer arriving late.
    const History own = WaitForHistory({"--history", Directory(), "--correlation-id", "b-2", "--json"}, 5);
    ASSERT_EQ(own.records.size(), 5u) << own.output;
    const History first = Run({"--history", Directory(), "--correlation-id", "b-1", "--json"});
    ASSERT_FALSE(first.records.empty());
    const std::string firstTrace = first.records[0]["trace_id"].asString();
    const char* const kinds[] = {"request", "request", "other-answer", "answer", "answer"};
    for (std::size_t i = 0; i < own.records.size(); ++i)
    {
        SCOPED_TRACE(own.records[i].toStyledString());
        EXPECT_EQ(own.records[i]["trace_id"], own.records[0]["trace_id"]);
        EXPECT_EQ(own.records[i]["kind"].asString(), kinds[i]);
    }
    EXPECT_EQ(own.records[2]["payload"], "took HWN's answer to the call of trace " + firstTrace);
    EXPECT_EQ(own.records[3]["topic"], "client/getReservation");
    for (const Json::Value& record : first.records)
        EXPECT_NE(record["correlation_id"], "b-2") << record.toStyledString();
    EXPECT_NE(Run({"--trace", "b-2", Directory()}).output.find("took HWN's answer"), std::string::npos);
}

// The agent is stopped while a request waits for HWN: the request's chain
// ends with an event that says it was abandoned, not in silence.
TEST_F(JournalDrillTest, ARequestUnderWayAtTheStopIsRecordedAsAbandoned)
{
    StartAgent();
    Json::Value slow(Json::objectValue);
    slow["delay_ms"] = 5000;
    slow["count"] = 1;
    ASSERT_TRUE(hwn.SetBehaviour(slow));
    ASSERT_TRUE(robot->Publish("server/checkPatient", CheckPatientRequest("stop-1", "11122233")));
    ASSERT_TRUE(agent.WaitForOutput("[ResCheckPatient] state: 1")) << agent.Output();
    int status = -1;
    std::chrono::milliseconds elapsed{};
    ASSERT_TRUE(agent.Terminate(status, elapsed)) << agent.ErrorOutput();
    EXPECT_EQ(status, 0);

    const History history = Run({"--history", Directory(), "--correlation-id", "stop-1", "--json"});
    ASSERT_FALSE(history.records.empty()) << history.output;
    const Json::Value& last = history.records.back();
    EXPECT_EQ(last["kind"].asString(), "abandoned") << history.output;
    EXPECT_EQ(last["name"].asString(), "ResCheckPatient");
    EXPECT_EQ(last["payload"].asString(), "the agent stopped in state 1");
    EXPECT_EQ(last["trace_id"], history.records[0]["trace_id"]);
}

// A registration's chain holds its call, the address check HWN made in
// between (a pointer to the check's own chain) and how it ended.
TEST_F(JournalDrillTest, ARegistrationsChainShowsTheAddressCheckAndItsEnd)
{
    // HWN may reach the agent's TCP port at the address it registers.
    std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
        << "[HwnTcpService]\r\nport=" << tcpPort << "\r\nouterPort=" << tcpPort << "\r\n"
        << "[HwnHttpService]\r\nhost=" << hwn.ApiUrl() << "\r\n"
        << "[RobotMqttService]\r\nport=" << broker.Port() << "\r\n";
    StartAgent();
    const History history = WaitForHistory({"--history", Directory(), "--api", "RBT_StartService", "--json"}, 3);
    ASSERT_EQ(history.records.size(), 3u) << history.output;
    const std::string trace = history.records[0]["trace_id"].asString();
    for (const Json::Value& record : history.records)
        EXPECT_EQ(record["trace_id"].asString(), trace) << history.output;
    EXPECT_EQ(history.records[2]["kind"].asString(), "registered");
    const std::string chain = Run({"--trace", trace, Directory()}).output;
    const std::size_t checked = chain.find("address-checked");
    ASSERT_NE(checked, std::string::npos) << chain;
    EXPECT_LT(checked, chain.find("registered")) << chain;
}

// HWN answers the registration without checking the agent's address first:
// the journal says the registration failed and why, in its chain.
TEST_F(JournalDrillTest, AFailedRegistrationIsRecordedWithItsReason)
{
    Json::Value skip(Json::objectValue);
    skip["skip_tcp"] = true;
    skip["count"] = 1;
    ASSERT_TRUE(hwn.SetBehaviour(skip));
    StartAgent();
    const History history = WaitForHistory({"--history", Directory(), "--api", "RBT_StartService", "--json"}, 3);
    ASSERT_EQ(history.records.size(), 3u) << history.output << agent.Output();
    const Json::Value& ended = history.records[2];
    EXPECT_EQ(ended["kind"], "registration-failed");
    EXPECT_EQ(ended["payload"], "HWN answered without checking the agent's address");
    EXPECT_EQ(ended["trace_id"], history.records[0]["trace_id"]);
}

// HWN echoes the company password in its answer's message: the robot gets
// HWN's answer as it is, but no log line and no journal record holds it.
TEST_F(JournalDrillTest, APasswordHwnEchoesStaysOutOfTheLogAndTheJournal)
{
    StartAgent();
    Json::Value echoing(Json::objectValue);
    echoing["RESULT"] = "OK";
    echoing["MESSAGE"] = "echo secret-727";
    ASSERT_TRUE(hwn.SetAnswer("RBT_SendMessage", echoing));
    ASSERT_TRUE(robot->Publish(
        "server/sendMessage",
        R"({"id":"request/sendMessage","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":"pw-1",)"
        R"("request":{"title":"t","content":"c"}})"));
    ASSERT_TRUE(robot->WaitForMessages(1, 20s)) << agent.Output();
    EXPECT_NE(robot->Messages().front().payload.find("echo secret-727"), std::string::npos)
        << "the robot gets HWN's answer unchanged";
    const History history = WaitForHistory({"--history", Directory(), "--correlation-id", "pw-1", "--json"}, 4);
    ASSERT_GE(history.records.size(), 4u) << history.output;
    EXPECT_EQ(history.output.find("secret-727"), std::string::npos) << history.output;
    EXPECT_NE(history.output.find("echo ***"), std::string::npos) << history.output;
    EXPECT_EQ(agent.Output().find("secret-727"), std::string::npos) << agent.Output();
}

// A journal file that is not a database at all: the agent renames it aside,
// says so once, starts a new journal and relays as ever.
TEST_F(JournalDrillTest, ADamagedJournalIsRenamedAsideAndANewOneStarted)
{
    std::ofstream(JournalPath(), std::ios::binary) << std::string(8192, 'x');
    EXPECT_EQ(Run({"--history", Directory()}).status, 3) << "a journal that cannot be read is not an empty one";
    StartAgent();
    ASSERT_TRUE(robot->Publish("server/echoMessage", EchoRequest("after-damage")));
    ASSERT_TRUE(robot->WaitForMessages(1, 20s)) << agent.Output();
    ASSERT_TRUE(agent.WaitForOutput("was damaged; renamed to ")) << agent.Output();

    const History echo = WaitForHistory({"--history", Directory(), "--correlation-id", "after-damage", "--json"}, 2);
    EXPECT_EQ(echo.records.size(), 2u) << echo.output << echo.error;
    const QStringList aside = QDir(directory.path()).entryList({QString(kJournalName) + ".corrupt-*"});
    ASSERT_EQ(aside.size(), 1) << agent.Output();
    std::ifstream kept(directory.filePath(aside.front()).toStdString(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), std::string(8192, 'x')) << "kept as it was";

    int status = -1;
    std::chrono::milliseconds elapsed{};
    EXPECT_TRUE(agent.Terminate(status, elapsed));
    const std::string output = agent.Output();
    std::size_t said = 0;
    for (std::size_t at = output.find("was damaged"); at != std::string::npos; at = output.find("was damaged", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << output;
}

// An agent killed outright never writes what it still had queued. The next
// start finds that the run never reached its stop and says so, in the log and
// in the journal; a run stopped in order (SIGHUP, SIGTERM) leaves nothing to say.
TEST_F(JournalDrillTest, ARunThatEndedWithoutAStopIsToldAtTheNextStart)
{
    StartAgent();
    ASSERT_TRUE(robot->Publish("server/echoMessage", EchoRequest("before-kill")));
    ASSERT_EQ(WaitForHistory({"--history", Directory(), "--correlation-id", "before-kill", "--json"}, 2).records.size(),
              2u);
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.Pid()), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !agent.IsRunning(); }, 10s));
    const History killed = Run({"--history", Directory(), "--json"});
    ASSERT_FALSE(killed.records.empty()) << killed.output;
    const std::string newest = killed.records.back()["time"].asString();

    int status = -1;
    std::chrono::milliseconds elapsed{};
    CAgentProcess restarted;
    ASSERT_TRUE(restarted.Start(Directory()));
    ASSERT_TRUE(restarted.WaitForOutput("ended without a stop")) << restarted.Output();
    const std::string told = restarted.Output();
    EXPECT_NE(told.find("[General] journal : the run started "), std::string::npos) << told;
    EXPECT_NE(told.find("records after " + newest + " may be missing"), std::string::npos) << told;
    // A closed terminal (SIGHUP) stops the agent in order, as SIGTERM does.
    ASSERT_TRUE(restarted.Terminate(status, elapsed, 11s, SIGHUP)) << restarted.ErrorOutput();
    EXPECT_EQ(status, 0);

    CAgentProcess third;
    ASSERT_TRUE(third.Start(Directory()));
    ASSERT_TRUE(third.WaitForOutput("received SUBACK")) << third.Output();
    ASSERT_TRUE(third.Terminate(status, elapsed)) << third.ErrorOutput();
    EXPECT_EQ(third.Output().find("ended without a stop"), std::string::npos) << third.Output();
    const History events = Run({"--history", Directory(), "--api", "journal", "--json"});
    ASSERT_EQ(events.records.size(), 1u) << events.output;
    EXPECT_EQ(events.records[0]["link"].asString(), "agent");
    EXPECT_EQ(events.records[0]["kind"].asString(), "unclean-end");
    EXPECT_NE(events.records[0]["payload"].asString().find("records after " + newest), std::string::npos)
        << events.output;
}

// With [Journal] enabled=0 nothing is written and --history finds nothing.
TEST_F(JournalDrillTest, TurnedOffTheAgentKeepsNoJournal)
{
    std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary | std::ios::app)
        << "[Journal]\r\nenabled=0\r\n";
    StartAgent();
    ASSERT_TRUE(robot->Publish("server/echoMessage", EchoRequest("off")));
    ASSERT_TRUE(robot->WaitForMessages(1, 20s));
    EXPECT_NE(agent.Output().find("[General] journal : off"), std::string::npos) << agent.Output();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(JournalPath())));
    EXPECT_EQ(Run({"--history", Directory()}).status, 1);
}
