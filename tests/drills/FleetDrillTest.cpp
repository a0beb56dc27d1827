// Several robots, several agents: two real agent processes with their own
// settings files run at once in one user session against one broker, each
// with its own client id and topic prefix. Each answers only its own robot,
// --status SETTINGS-DIRECTORY asks the right one, and a second start with a
// settings file already in use is refused while the other agent runs on.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "core/JsonText.h"
#include "tests/drills/AgentProcess.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
struct Robot
{
    const char* name;
    const char* clientId;
    const char* prefix;
};

const Robot kRobots[] = {
    {"robot1", "kemvar agent ward3 robot1", "ward3/robot1/"},
    {"robot2", "kemvar agent ward3 robot2", "ward3/robot2/"},
};

std::string EchoRequest(const std::string& correlationId)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2024-05-06 07:08:09","correlationId":")" +
           correlationId + R"(","request":{"message":"fleet"}})";
}

bool WriteSettings(const QString& directory, const Robot& robot, int brokerPort)
{
    QDir().mkpath(directory);
    QFile ini(directory + QStringLiteral("/KemvarAgentApp.ini"));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Port 0: each agent gets a TCP port of its own for HWN; HWN itself is
    // out of reach and the registration waits an hour between attempts.
    const std::string text = std::string("[RobotMqttService]\r\nip=127.0.0.1\r\nport=") + std::to_string(brokerPort) +
                             "\r\nclient-id=" + robot.clientId + "\r\ntopic-prefix=" + robot.prefix +
                             "\r\n[HwnTcpService]\r\nport=0\r\n"
                             "[HwnHttpService]\r\nhost=https://127.0.0.1:9/api/v1\r\n"
                             "[startService]\r\nreconnect=3600\r\n";
    return ini.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

// Runs the executable once with `arguments` in the session and returns its exit code.
int RunOnce(const QString& runtimeDirectory, const QStringList& arguments, std::string& output)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), arguments);
    if (!process.waitForFinished(20000))
    {
        process.kill();
        process.waitForFinished(5000);
        output = "did not end";
        return -1;
    }
    output = process.readAll().toStdString();
    return process.exitCode();
}
}

TEST(FleetDrill, TwoAgentsInOneSessionOnOneBrokerEachAnswerOnlyTheirOwnRobot)
{
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString session = root.filePath(QStringLiteral("runtime"));
    QDir().mkpath(session);
    QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    std::map<std::string, std::unique_ptr<CAgentProcess>> agents;
    std::map<std::string, QString> directories;
    for (const Robot& robot : kRobots)
    {
        directories[robot.name] = root.filePath(QString::fromLatin1(robot.name));
        ASSERT_TRUE(WriteSettings(directories[robot.name], robot, broker.Port()));
        auto agent = std::make_unique<CAgentProcess>();
        agent->SetRuntimeDirectory(session.toStdString());
        ASSERT_TRUE(agent->Start(directories[robot.name].toStdString()));
        agents[robot.name] = std::move(agent);
    }
    for (const Robot& robot : kRobots)
    {
        SCOPED_TRACE(robot.name);
        ASSERT_TRUE(agents[robot.name]->WaitForOutput(std::string("Client ") + robot.clientId + " received SUBACK"))
            << agents[robot.name]->Output() << agents[robot.name]->ErrorOutput();
    }

    // One client plays both robots and hears everything under ward3/.
    CMqttTestClient robots(broker.Port(), "ward3 robots");
    ASSERT_TRUE(robots.Connect());
    ASSERT_TRUE(robots.Subscribe("ward3/#"));
    for (const Robot& robot : kRobots)
        ASSERT_TRUE(robots.Publish(std::string(robot.prefix) + "server/echoMessage",
                                   EchoRequest(std::string("ask-") + robot.name)));
    // Two requests and two answers; then nothing more comes.
    ASSERT_TRUE(robots.WaitForMessages(4, 15s));
    SpinFor(500ms);
    std::map<std::string, std::string> answers; // topic -> correlation id
    std::size_t answerCount = 0;
    for (const CMqttTestClient::Message& message : robots.Messages())
    {
        if (message.topic.find("/client/") == std::string::npos)
            continue;
        ++answerCount;
        Json::Value answer;
        ASSERT_TRUE(ParseJson(message.payload, answer)) << message.payload;
        answers[message.topic] = JsonMemberText(answer, "correlationId");
    }
    EXPECT_EQ(answerCount, 2u) << "each request answered once, by one agent";
    for (const Robot& robot : kRobots)
        EXPECT_EQ(answers[std::string(robot.prefix) + "client/echoMessage"], std::string("ask-") + robot.name);

    // Each agent saw only its own robot's request.
    const std::string one = agents["robot1"]->Output();
    const std::string two = agents["robot2"]->Output();
    EXPECT_NE(one.find("ask-robot1"), std::string::npos) << one;
    EXPECT_EQ(one.find("ask-robot2"), std::string::npos) << one;
    EXPECT_NE(two.find("ask-robot2"), std::string::npos) << two;
    EXPECT_EQ(two.find("ask-robot1"), std::string::npos) << two;

    // Each journal names the topics as they went on the wire, prefix and all.
    for (const Robot& robot : kRobots)
    {
        SCOPED_TRACE(robot.name);
        std::string history;
        const QStringList arguments = {
            QStringLiteral("--history"), directories[robot.name], QStringLiteral("--correlation-id"),
            QString::fromStdString(std::string("ask-") + robot.name), QStringLiteral("--json")};
        EXPECT_TRUE(WaitUntil(
            [&] { return RunOnce(session, arguments, history) == 0 && history.find("client/") != std::string::npos; },
            10s))
            << history;
        EXPECT_NE(history.find(std::string(R"("topic":")") + robot.prefix + "server/echoMessage\""), std::string::npos)
            << history;
        EXPECT_NE(history.find(std::string(R"("topic":")") + robot.prefix + "client/echoMessage\""), std::string::npos)
            << history;
    }

    // --status with a settings directory asks that file's agent.
    for (const Robot& robot : kRobots)
    {
        SCOPED_TRACE(robot.name);
        std::string status;
        EXPECT_EQ(RunOnce(session, {QStringLiteral("--status"), directories[robot.name]}, status), 0) << status;
        EXPECT_NE(status.find(std::string("client-id \"") + robot.clientId + "\", topics \"" + robot.prefix +
                              "server/#\""),
                  std::string::npos)
            << status;
    }

    // A second headless start with robot1's file is refused; both agents run on.
    std::string refused;
    EXPECT_EQ(RunOnce(session, {QStringLiteral("--headless"), directories["robot1"]}, refused), 1) << refused;
    EXPECT_NE(refused.find("another agent with this settings file holds"), std::string::npos) << refused;
    for (const Robot& robot : kRobots)
        EXPECT_TRUE(agents[robot.name]->IsRunning()) << robot.name;

    for (const Robot& robot : kRobots)
    {
        int status = -1;
        std::chrono::milliseconds elapsed{};
        EXPECT_TRUE(agents[robot.name]->Terminate(status, elapsed));
        EXPECT_EQ(status, 0);
    }

    // Once they have stopped, --status says so in plain words.
    std::string none;
    EXPECT_EQ(RunOnce(session, {QStringLiteral("--status"), directories["robot1"]}, none), 3) << none;
    EXPECT_NE(none.find("no agent is running with the settings file"), std::string::npos) << none;
    EXPECT_NE(none.find(": no such socket)"), std::string::npos) << none;
}
