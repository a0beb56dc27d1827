// Fault drill: the robot's broker dies while the robot keeps asking, and comes
// back. The agent must notice, reconnect by itself and answer again; what was
// in flight at QoS 0 is lost, and the drill counts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <csignal>
#include <fstream>
#include <sstream>

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/types.h>
#include <unistd.h>

#include "core/JournalStore.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
constexpr auto kRequestInterval = 20ms;
constexpr auto kTrafficBeforeKill = 1s;
constexpr auto kTrafficDuringOutage = 300ms;
constexpr auto kTrafficAfterRecovery = 1s;

std::string EchoRequest(int number)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2024-05-06 07:08:09","correlationId":")" +
           std::to_string(number) + R"(","request":{"message":"drill"}})";
}

// The correlation ids of every echo answer the robot received.
std::multiset<std::string> AnsweredIds(const CMqttTestClient& robot)
{
    std::multiset<std::string> ids;
    for (const CMqttTestClient::Message& message : robot.Messages())
    {
        Json::Value root;
        if (message.topic == "client/echoMessage" && ParseJson(message.payload, root))
            ids.insert(JsonMemberText(root, "correlationId"));
    }
    return ids;
}

// The process listening on 127.0.0.1:`port` (0 when none is found): the
// socket's inode from /proc/net/tcp, then the process holding it.
pid_t PidListeningOn(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::string inode;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            break;
        inode.clear();
    }
    if (inode.empty())
        return 0;
    const QString wanted = QString::fromStdString("socket:[" + inode + "]");
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        bool numeric = false;
        const pid_t value = pid.toInt(&numeric);
        if (!numeric)
            continue;
        const QDir fds("/proc/" + pid + "/fd");
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
        {
            char target[128];
            const ssize_t length = ::readlink(fds.filePath(fd).toLocal8Bit().constData(), target, sizeof target);
            if (length > 0 && QString::fromLocal8Bit(target, static_cast<int>(length)) == wanted)
                return value;
        }
    }
    return 0;
}

// A robot that publishes one echo request every kRequestInterval while the
// event loop spins, numbering them so that each answer names its request.
class CSteadyRobot final
{
public:
    explicit CSteadyRobot(int port)
        : client(port, "kemvar drill robot")
    {
        timer.setInterval(kRequestInterval);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (client.Publish("server/echoMessage", EchoRequest(next), 200ms))
                ++sent;
            else
                ++refused;
            ++next;
        });
    }

    CMqttTestClient client;
    QTimer timer;
    int next = 1;
    int sent = 0;    // handed to the socket towards the broker
    int refused = 0; // not taken: the robot's client knew the broker was gone
};
}

TEST(BrokerDrill, BrokerKilledUnderSteadyTrafficTheAgentReconnectsAndAnswersAgain)
{
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    CRecordingHost host;
    host.UseBrokerOnly(broker.Port());
    host.settings["RobotMqttService/reconnect-sec"] = "1";
    CKemvarAgent agent(&host);
    QTimer ticker;
    ticker.setInterval(30);
    QObject::connect(&ticker, &QTimer::timeout, [&] { agent.Tick(); });
    agent.Initialize();
    agent.serviceStarted = true; // no registration with HWN in this drill
    ticker.start();

    auto robot = std::make_unique<CSteadyRobot>(broker.Port());
    ASSERT_TRUE(robot->client.Connect());
    ASSERT_TRUE(robot->client.Subscribe("client/#"));
    ASSERT_TRUE(WaitUntil([&] { return agent.mqttService.connected; }));
    ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", "log : Client kemvar agent received SUBACK"); }));

    robot->timer.start();
    SpinFor(kTrafficBeforeKill);
    // Killed mid-stream, with no chance to flush; the robot goes on asking
    // for a while, as a robot that has not noticed yet would.
    const pid_t brokerPid = PidListeningOn(broker.Port());
    ASSERT_GT(brokerPid, 0);
    ASSERT_EQ(::kill(brokerPid, SIGKILL), 0);
    SpinFor(kTrafficDuringOutage);
    robot->timer.stop();
    broker.Stop(); // reaps it
    const int sentBefore = robot->sent;
    const std::multiset<std::string> answeredBefore = AnsweredIds(robot->client);
    ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", " : connection lost"); }));

    // Before the kill nearly everything is answered, each request at most once.
    EXPECT_GT(sentBefore, 10);
    EXPECT_LE(static_cast<int>(answeredBefore.size()), sentBefore);
    for (const std::string& id : answeredBefore)
        EXPECT_EQ(answeredBefore.count(id), 1u) << "answered twice: " << id;
    const int lostAtKill = sentBefore - static_cast<int>(answeredBefore.size());
    // QoS 0 keeps nothing: what the robot handed to its socket after the
    // broker died, before its own client noticed, is lost, and so is anything
    // between the robot, the broker and the agent at the moment of the kill.
    EXPECT_LE(lostAtKill, 5);
    RecordProperty("sent_before_kill", sentBefore);
    RecordProperty("lost_at_kill", lostAtKill);
    RecordProperty("refused_during_outage", robot->refused);
    const int refusedDuringOutage = robot->refused;

    // The broker comes back at the same address; the agent reconnects by
    // itself (its delay is 1 s here), subscribes again and answers again.
    ASSERT_TRUE(broker.Start()) << broker.Output();
    ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", " : reconnect success"); }, 15s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto lines = host.LinesOf("RobotMqtt");
            return std::count(lines.begin(), lines.end(), "log : Client kemvar agent received SUBACK") >= 2;
        },
        10s));

    robot = std::make_unique<CSteadyRobot>(broker.Port()); // the old session died with the broker
    ASSERT_TRUE(robot->client.Connect());
    ASSERT_TRUE(robot->client.Subscribe("client/#"));
    robot->next = 100000;
    robot->timer.start();
    SpinFor(kTrafficAfterRecovery);
    robot->timer.stop();
    const int sentAfter = robot->sent;
    ASSERT_TRUE(robot->client.WaitForMessages(static_cast<std::size_t>(sentAfter)));
    const std::multiset<std::string> answeredAfter = AnsweredIds(robot->client);
    EXPECT_EQ(static_cast<int>(answeredAfter.size()), sentAfter) << "with the broker back nothing may be lost";
    for (int number = 100000; number < robot->next; ++number)
        EXPECT_EQ(answeredAfter.count(std::to_string(number)), 1u) << number;
    std::printf("broker drill: %d requests sent up to and after the kill, %d of them lost; %d refused by the "
                "robot's own client during the outage; %d after recovery, all answered\n",
                sentBefore, lostAtKill, refusedDuringOutage, sentAfter);

    ticker.stop();
    robot.reset();
    agent.Shutdown();
}

namespace
{
std::string CallPatientFrame(const std::string& patId)
{
    return R"({"_API_NAME":"RBT_CallPatientForTreatment","PAT_ID":")" + patId +
           R"(","PAT_NM":"사아자","DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"Slot1","CHAIR_NM":"체어1",)"
           R"("DR_CD":"1","DR_NM":"라마바","POS_CD":"진료실01","POS_NM":"진료실01"})";
}

std::vector<std::string> NoticedPatients(const CMqttTestClient& robot)
{
    std::vector<std::string> patients;
    for (const CMqttTestClient::Message& message : robot.Messages())
    {
        Json::Value root;
        if (message.topic == "client/callPatientForTreatment" && ParseJson(message.payload, root))
            patients.push_back(JsonMemberText(root["notice"], "patId"));
    }
    return patients;
}
}

// HWN calls patients to their chairs while the robot's broker is down. A call
// pushed during the outage reaches the robot once, after the broker is back;
// one that waited longer than hold-sec is dropped with its line and never
// arrives. The journal tells each story under the push's trace id.
TEST(BrokerDrill, PatientCallsPushedDuringAnOutageArriveOnceAfterItOrAreDroppedWhenStale)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    CRecordingHost host;
    host.UseBrokerOnly(broker.Port());
    host.settings["RobotMqttService/reconnect-sec"] = "1";
    host.settings["RobotMqttService/hold-sec"] = "2";
    CKemvarAgent agent(&host);
    const std::string journal = directory.filePath("KemvarAgentApp.journal.sqlite").toStdString();
    QTimer ticker;
    ticker.setInterval(30);
    QObject::connect(&ticker, &QTimer::timeout, [&] { agent.Tick(); });
    agent.Initialize(journal);
    agent.serviceStarted = true;
    ticker.start();
    ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", "log : Client kemvar agent received SUBACK"); }));
    CHwnTcpPeer hwn;
    ASSERT_TRUE(hwn.Connect(agent.tcpService.listenSocket.LocalPort()));

    const auto subacks = [&] {
        const auto lines = host.LinesOf("RobotMqtt");
        return std::count(lines.begin(), lines.end(), "log : Client kemvar agent received SUBACK");
    };
    // The broker comes back with the robot on it before the agent reconnects
    // (the tick, which reconnects, pauses meanwhile): QoS 0 keeps nothing for
    // a subscriber that is not there yet.
    std::unique_ptr<CMqttTestClient> robot;
    const auto bringBrokerBack = [&] {
        ticker.stop();
        ASSERT_TRUE(broker.Start()) << broker.Output();
        robot = std::make_unique<CMqttTestClient>(broker.Port());
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
        const auto before = subacks();
        ticker.start();
        ASSERT_TRUE(WaitUntil([&] { return subacks() > before; }, 15s));
    };

    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", " : connection lost"); }));
    ASSERT_TRUE(hwn.SendFrame(CallPatientFrame("held-1")));
    ASSERT_TRUE(WaitUntil([&] {
        return host.HasLine("RobotMqtt", "held : client/callPatientForTreatment patId held-1 (1 held)");
    }));
    bringBrokerBack();
    ASSERT_TRUE(robot->WaitForMessages(1));
    SpinFor(300ms);
    EXPECT_EQ(NoticedPatients(*robot), std::vector<std::string>{"held-1"});
    const auto mqttLines = host.LinesOf("RobotMqtt");
    EXPECT_EQ(std::count_if(mqttLines.begin(), mqttLines.end(),
                            [](const std::string& line) {
                                return line.rfind("sent : client/callPatientForTreatment patId held-1, held ", 0) == 0;
                            }),
              1);

    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] {
        const auto lines = host.LinesOf("RobotMqtt");
        return std::count(lines.begin(), lines.end(), " : connection lost") >= 2;
    }));
    robot.reset();
    ASSERT_TRUE(hwn.SendFrame(CallPatientFrame("stale-1")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return host.HasLine("RobotMqtt",
                                "dropped : client/callPatientForTreatment patId stale-1: held longer than 2 s");
        },
        10s));
    bringBrokerBack();
    ASSERT_TRUE(robot->Publish("server/echoMessage", EchoRequest(7)));
    ASSERT_TRUE(robot->WaitForMessages(1));
    SpinFor(300ms);
    EXPECT_TRUE(NoticedPatients(*robot).empty()) << "a stale call never reaches the robot";
    EXPECT_EQ(agent.stats.mqtt.heldSent, 1u);
    EXPECT_EQ(agent.stats.mqtt.heldDroppedAge, 1u);

    // The journal: each call's chain runs from HWN's frame to the robot or to the drop.
    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForReading(journal, error)) << error;
    for (const auto& [patient, fate] : {std::pair<std::string, std::string>{"held-1", "sent"}, {"stale-1", "dropped"}})
    {
        SCOPED_TRACE(patient);
        CJournalStore::Filter filter;
        filter.patientId = patient;
        std::vector<JournalRecord> records;
        ASSERT_TRUE(store.Query(filter, records, error)) << error;
        std::vector<std::string> kinds;
        for (const JournalRecord& record : records)
        {
            kinds.push_back(record.link + " " + record.kind);
            EXPECT_EQ(record.traceId, records.front().traceId);
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"hwn-tcp frame", "robot notice", "robot held",
                                                   "robot " + fate}));
    }

    ticker.stop();
    robot.reset();
    agent.Shutdown();
}
