#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QHostAddress>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <json/writer.h>

#include <sys/socket.h>

#include "core/JournalStore.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "tests/support/JsonPrinter.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
const char* const kEchoTopic = "server/echoMessage";
const char* const kAnswerTopic = "client/echoMessage";
const char* const kSubackLine = "log : Client kemvar agent received SUBACK";

std::string EchoRequest(const std::string& correlationIdJson, const std::string& messageJson)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2024-05-06 07:08:09","correlationId":)" +
           correlationIdJson + R"(,"request":{"message":)" + messageJson + "}}";
}

Json::Value Parsed(const std::string& text)
{
    Json::Value root;
    EXPECT_TRUE(ParseJson(text, root)) << text;
    return root;
}

// The agent with its full task list and a real broker; the robot is a plain
// MQTT client subscribed to the agent's answers. Ticks come from a 30 ms timer,
// as in the host, and run whenever a test waits.
class RobotMqttServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.Start()) << broker.Output();
        robot = std::make_unique<CMqttTestClient>(broker.Port());
        host.UseBrokerOnly(broker.Port());
        host.settings["RobotMqttService/reconnect-sec"] = "1";
        ticker.setInterval(30);
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
    }

    void TearDown() override
    {
        ticker.stop();
        robot.reset();
        agent.Shutdown();
    }

    void StartAgent()
    {
        agent.Initialize();
        agent.serviceStarted = true; // no registration with HWN here
        ticker.start();
    }

    // Connects the robot and waits until the agent holds its "server/#" subscription.
    void ConnectRobot(std::size_t agentSubscriptions = 1)
    {
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
        ASSERT_TRUE(WaitForLine(kSubackLine, agentSubscriptions)) << broker.Output();
    }

    std::size_t Count(const std::string& line) const
    {
        const auto lines = host.LinesOf("RobotMqtt");
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    bool WaitForLine(const std::string& line, std::size_t count = 1)
    {
        return WaitUntil([&] { return Count(line) >= count; });
    }

    // Sends one echo request and returns the answer's text, or nothing when none came.
    std::optional<std::string> Ask(const std::string& payload)
    {
        robot->ClearMessages();
        if (!robot->Publish(kEchoTopic, payload) || !robot->WaitForMessages(1))
            return std::nullopt;
        EXPECT_EQ(robot->Messages().front().topic, kAnswerTopic);
        return robot->Messages().front().payload;
    }

    CMosquittoBroker broker;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    std::unique_ptr<CMqttTestClient> robot;
    QTimer ticker;
};
}

// A broker that takes the TCP connection and never accepts the session (hung,
// or a TLS handshake that stalls): the log says the connection was made, but
// what the operator is shown stays "not connected" until the broker answers.
TEST_F(RobotMqttServiceTest, TheLinkCountsAsConnectedOnlyOnceTheBrokerAcceptsTheSession)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    host.UseBrokerOnly(silent.serverPort());
    StartAgent();
    ASSERT_TRUE(WaitForLine(" : connection success"));
    ASSERT_TRUE(WaitUntil([&] { return silent.hasPendingConnections(); }));
    SpinFor(200ms);
    EXPECT_FALSE(agent.stats.mqtt.connected);
    ticker.stop();
    agent.Shutdown();

    CKemvarAgent withBroker(&host);
    host.UseBrokerOnly(broker.Port());
    withBroker.Initialize();
    ASSERT_TRUE(WaitForLine(kSubackLine));
    EXPECT_TRUE(withBroker.stats.mqtt.connected);
    withBroker.Shutdown();
}

namespace
{
// Just enough of an MQTT 3.1.1 broker for one client: it accepts the session
// and the subscription, answers pings, and keeps what the client publishes.
// The test drives it on the same event loop as the agent.
class CScriptedBroker final
{
public:
    CScriptedBroker()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection,
                         [this]
                         {
                             while (QTcpSocket* socket = m_server.nextPendingConnection())
                             {
                                 m_socket = socket;
                                 ++connections;
                                 QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { Read(*socket); });
                             }
                         });
    }

    int Port() const { return m_server.serverPort(); }

    // Ends the connection in order (FIN), as a broker that is stopped does.
    void Close()
    {
        m_socket->close();
        subscribed = false;
    }

    // A QoS 1 message to the client.
    void Publish(const std::string& topic, const std::string& payload)
    {
        std::string body;
        body += static_cast<char>(topic.size() >> 8);
        body += static_cast<char>(topic.size() & 0xFF);
        body += topic;
        body += std::string("\0\1", 2); // packet id 1
        body += payload;
        Send(0x32, body);
    }

    // Ends the connection with a reset, as a broker that crashed does.
    void Reset()
    {
        const linger abort{1, 0};
        ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        m_socket->abort();
        subscribed = false;
    }

    int connections = 0;
    bool subscribed = false;
    std::vector<std::string> published; // payloads the client published

private:
    void Send(unsigned char type, const std::string& body)
    {
        std::string packet(1, static_cast<char>(type));
        for (std::size_t length = body.size();;)
        {
            const unsigned char digit = length % 128;
            length /= 128;
            packet += static_cast<char>(length > 0 ? digit | 0x80 : digit);
            if (length == 0)
                break;
        }
        packet += body;
        m_socket->write(packet.data(), static_cast<qint64>(packet.size()));
    }

    void Read(QTcpSocket& socket)
    {
        m_input += socket.readAll().toStdString();
        for (;;)
        {
            std::size_t length = 0;
            std::size_t at = 1;
            for (int shift = 0; at < m_input.size(); shift += 7)
            {
                const unsigned char digit = static_cast<unsigned char>(m_input[at++]);
                length |= std::size_t(digit & 0x7F) << shift;
                if ((digit & 0x80) == 0)
                    break;
            }
            if (at >= m_input.size() + 1 || m_input.size() < at + length)
                return;
            const unsigned char type = static_cast<unsigned char>(m_input[0]);
            const std::string body = m_input.substr(at, length);
            m_input.erase(0, at + length);
            if (type == 0x10)
                Send(0x20, std::string("\0\0", 2)); // CONNACK: accepted
            else if (type == 0x82)
            {
                Send(0x90, body.substr(0, 2) + "\1"); // SUBACK: QoS 1
                subscribed = true;
            }
            else if (type == 0xC0)
                Send(0xD0, {}); // PINGRESP
            else if ((type & 0xF0) == 0x30)
            {
                const std::size_t topicLength =
                    (std::size_t(static_cast<unsigned char>(body[0])) << 8) | static_cast<unsigned char>(body[1]);
                const std::size_t idLength = (type & 0x06) != 0 ? 2 : 0;
                published.push_back(body.substr(2 + topicLength + idLength));
            }
        }
    }

    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    std::string m_input;
};
}

// The broker's connection breaks while the agent makes its answer, so the
// library's write of it fails and the library forgets it: the agent holds
// the answer and sends it on the next connection instead of losing it (or
// logging it as published). Answers to HWN's calls go the same way.
TEST_F(RobotMqttServiceTest, AnAnswerTheBrokerNeverGotIsHeldForTheNextConnection)
{
    CScriptedBroker scripted;
    host.UseBrokerOnly(scripted.Port());
    host.settings["RobotMqttService/reconnect-sec"] = "1";
    bool resetDone = false;
    agent.mqttService.SetPublishObserver(
        [&](const std::string&, const std::string&)
        {
            if (!resetDone)
            {
                resetDone = true;
                scripted.Reset();
            }
        });
    StartAgent();
    ASSERT_TRUE(WaitUntil([&] { return scripted.subscribed; }));
    scripted.Publish(kEchoTopic, EchoRequest(R"("lost-1")", R"("x")"));
    ASSERT_TRUE(WaitUntil([&] { return resetDone; }));
    ASSERT_TRUE(WaitForLine(" : connection lost"));
    ASSERT_TRUE(WaitUntil([&] { return scripted.connections == 2 && !scripted.published.empty(); }, 10s))
        << "the answer never came";
    SpinFor(300ms);
    ASSERT_EQ(scripted.published.size(), 1u) << "sent once";
    EXPECT_EQ(Parsed(scripted.published[0])["correlationId"].asString(), "lost-1");
    const auto lines = host.LinesOf("RobotMqtt");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line)
                            { return line.rfind("held : client/echoMessage correlationId lost-1", 0) == 0; }))
        << "the operator is told it was held";
    EXPECT_EQ(agent.mqttService.HeldCount(), 0u);
}

TEST_F(RobotMqttServiceTest, EchoesByteForByteWithTheCorrelationIdAsText)
{
    // The robot asks with a numeric correlation id and Korean text; the answer
    // carries the id as text and the text unescaped, members in name order.
    StartAgent();
    EXPECT_TRUE(host.HasLine("RobotMqtt", " : connection success"));
    ConnectRobot();

    const std::string request = EchoRequest("42", R"("안녕하세요, 로봇")");
    const std::optional<std::string> answer = Ask(request);
    ASSERT_TRUE(answer);
    const std::string timestamp = Parsed(*answer)["timestamp"].asString();
    EXPECT_EQ(*answer, "{\n"
                       "\t\"correlationId\" : \"42\",\n"
                       "\t\"id\" : \"response/echoMessage\",\n"
                       "\t\"message\" : \"\",\n"
                       "\t\"response\" : \n"
                       "\t{\n"
                       "\t\t\"message\" : \"안녕하세요, 로봇\"\n"
                       "\t},\n"
                       "\t\"result\" : \"OK\",\n"
                       "\t\"resultCode\" : \"0\",\n"
                       "\t\"timestamp\" : \"" +
                           timestamp +
                           "\",\n"
                           "\t\"version\" : \"1\"\n"
                           "}");
    EXPECT_TRUE(host.HasLine("RobotMqtt", "subscribe : " + request));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "publish : " + *answer));

    const std::optional<std::string> nullId = Ask(EchoRequest("null", R"("x")"));
    ASSERT_TRUE(nullId);
    EXPECT_EQ(Parsed(*nullId)["correlationId"], "");
    // The echo task never leaves state 0 and writes nothing to its own log.
    EXPECT_TRUE(host.LinesOf("ResEchoMessage").empty());
}

TEST_F(RobotMqttServiceTest, OddRequestsAreRefusedOrDroppedAndTheAgentKeepsAnswering)
{
    // Each row is followed by a valid request: whatever the row caused arrives
    // before that request's answer, and the answer proves the agent still runs.
    enum class Outcome
    {
        Refused,  // "-2", no correlation id
        Answered, // "0" with the given echo text
        Nothing,
    };
    struct Case
    {
        const char* reason;
        std::string topic;
        std::string payload;
        Outcome outcome;
        std::string echoed;
    };
    const std::string header = R"("id":"request/echoMessage","timestamp":"t","correlationId":"c")";
    const std::vector<Case> cases = {
        {"no timestamp", kEchoTopic, R"({"id":"request/echoMessage","correlationId":"c"})", Outcome::Refused, ""},
        {"correlationId is an object", kEchoTopic,
         R"({"id":"request/echoMessage","timestamp":"t","correlationId":{"n":1}})", Outcome::Refused, ""},
        {"root is an array", kEchoTopic, "[" + EchoRequest("1", R"("x")") + "]", Outcome::Refused, ""},
        {"root is a string", kEchoTopic, R"("hello")", Outcome::Refused, ""},
        {"no request", kEchoTopic, "{" + header + "}", Outcome::Answered, ""},
        {"request is a string", kEchoTopic, "{" + header + R"(,"request":"hello"})", Outcome::Answered, ""},
        {"message is an array", kEchoTopic, "{" + header + R"(,"request":{"message":[1]}})", Outcome::Answered,
         ""},
        {"text after a NUL byte is not read", kEchoTopic, EchoRequest("1", R"("x")") + std::string(1, '\0') + "zz",
         Outcome::Answered, "x"},
        {"invalid UTF-8 becomes U+FFFD", kEchoTopic, EchoRequest("1", "\"a\xff\xc0\xafz\""), Outcome::Answered,
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"not JSON", kEchoTopic, "hello robot", Outcome::Nothing, ""},
        {"empty payload", kEchoTopic, "", Outcome::Nothing, ""},
        {"nested 100000 levels", kEchoTopic, std::string(100000, '[') + std::string(100000, ']'), Outcome::Nothing,
         ""},
        {"topic below the echo topic", std::string(kEchoTopic) + "/x", EchoRequest("1", R"("x")"),
         Outcome::Nothing, ""},
    };

    StartAgent();
    ConnectRobot();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        robot->ClearMessages();
        ASSERT_TRUE(robot->Publish(c.topic, c.payload));
        ASSERT_TRUE(robot->Publish(kEchoTopic, EchoRequest(R"("sentinel")", R"("still here")")));
        const std::size_t expected = c.outcome == Outcome::Nothing ? 1 : 2;
        ASSERT_TRUE(robot->WaitForMessages(expected));
        const auto messages = robot->Messages();
        ASSERT_EQ(messages.size(), expected);
        EXPECT_EQ(Parsed(messages.back().payload)["correlationId"], "sentinel");
        if (c.outcome == Outcome::Nothing)
            continue;
        const Json::Value answer = Parsed(messages.front().payload);
        if (c.outcome == Outcome::Refused)
        {
            EXPECT_EQ(answer["resultCode"], "-2");
            EXPECT_FALSE(answer.isMember("correlationId"));
            EXPECT_FALSE(answer.isMember("response"));
            EXPECT_EQ(answer["result"], "");
        }
        else
        {
            EXPECT_EQ(answer["resultCode"], "0");
            EXPECT_EQ(answer["result"], "OK");
            EXPECT_EQ(answer["response"]["message"], c.echoed);
        }
    }
    // An empty payload is still logged as received.
    EXPECT_TRUE(host.HasLine("RobotMqtt", "subscribe : "));
}

TEST_F(RobotMqttServiceTest, SeveralMegabytesAreEchoedWholeButLoggedShort)
{
    StartAgent();
    ConnectRobot();
    const std::string text(3 * 1024 * 1024, 'k');
    const std::optional<std::string> answer = Ask(EchoRequest(R"("big")", "\"" + text + "\""));
    ASSERT_TRUE(answer);
    EXPECT_EQ(Parsed(*answer)["response"]["message"], text);
    for (const std::string& line : host.LinesOf("RobotMqtt"))
        EXPECT_LT(line.size(), 70u * 1024);
}

TEST_F(RobotMqttServiceTest, AnswersABurstOfRequestsInOrder)
{
    StartAgent();
    ConnectRobot();
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(robot->Publish(kEchoTopic, EchoRequest(std::to_string(i), R"("burst")")));
    ASSERT_TRUE(robot->WaitForMessages(kRequests));
    const auto messages = robot->Messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(Parsed(messages[i].payload)["correlationId"], std::to_string(i));
}

TEST_F(RobotMqttServiceTest, LostBrokerIsNoticedAndReconnectedAfterTheDelay)
{
    // The clock stands still unless the test moves it, so the reconnect delay
    // is checked on both sides of its edge without sleeping through it.
    std::int64_t now = 1000000;
    agent.SetClock([&] { return now; });
    host.settings["RobotMqttService/reconnect-sec"] = "5";
    StartAgent();
    ConnectRobot();
    ASSERT_TRUE(Ask(EchoRequest("1", R"("before")")));
    EXPECT_FALSE(agent.WaitsOnClock()) << "link up, registered, nothing timed: the host may tick slowly";

    // With no tick running, the socket's own notification sees the broken
    // link, and the agent asks for the fast tick that notices the loss.
    ticker.stop();
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return agent.WaitsOnClock(); }));
    ticker.start();
    ASSERT_TRUE(WaitForLine(" : connection lost"));
    EXPECT_FALSE(agent.mqttService.connected);

    // Published while disconnected: held, not logged as published.
    Json::Value offline;
    offline["probe"] = "offline";
    agent.mqttService.Publish("client/echoMessage", offline);
    EXPECT_FALSE(host.HasLine("RobotMqtt", "publish : {\n\t\"probe\" : \"offline\"\n}"));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "held : client/echoMessage (no correlation id) (1 held)"));

    now += 5000; // exactly the delay: not yet
    SpinFor(200ms);
    EXPECT_EQ(Count(" : reconnect fail"), 0u);
    now += 1;
    ASSERT_TRUE(WaitForLine(" : reconnect fail"));
    SpinFor(200ms);
    EXPECT_EQ(Count(" : reconnect fail"), 1u); // the failure restarts the delay

    ASSERT_TRUE(broker.Start()) << broker.Output();
    now += 5001;
    ASSERT_TRUE(WaitForLine(" : reconnect success"));
    EXPECT_EQ(Count(" : connection lost"), 1u);

    // A fresh clean session: the agent subscribes again, sends what it held, and answers again.
    ConnectRobot(2);
    ASSERT_TRUE(WaitForLine("publish : {\n\t\"probe\" : \"offline\"\n}"));
    EXPECT_EQ(agent.stats.mqtt.heldSent, 1u);
    SpinFor(200ms); // the held message may still reach the robot: not to be taken for an answer
    robot->ClearMessages();
    const std::optional<std::string> answer = Ask(EchoRequest("2", R"("after")"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(Parsed(*answer)["response"]["message"], "after");

    // Requests are also served between ticks, from the new socket's notifications.
    ticker.stop();
    EXPECT_TRUE(Ask(EchoRequest("3", R"("between ticks")")));
}

TEST_F(RobotMqttServiceTest, BrokerDownAtStartIsRetriedUntilItComes)
{
    broker.Stop(); // its port stays reserved for the later start
    host.settings["RobotMqttService/reconnect-sec"] = "0"; // retry at every tick
    StartAgent();
    EXPECT_TRUE(host.HasLine("RobotMqtt", " : connection fail"));
    EXPECT_FALSE(agent.mqttService.connected);
    ASSERT_TRUE(WaitForLine(" : reconnect fail", 3));

    ASSERT_TRUE(broker.Start()) << broker.Output();
    ASSERT_TRUE(WaitForLine(" : reconnect success"));
    ConnectRobot();
    EXPECT_TRUE(Ask(EchoRequest("1", R"("late")")));
}

namespace
{
Json::Value Notice(const std::string& patId)
{
    Json::Value message;
    message["id"] = "notice/callPatientForTreatment";
    message["notice"]["patId"] = patId;
    return message;
}

std::vector<std::string> NoticePatients(const CMqttTestClient& robot)
{
    std::vector<std::string> patients;
    for (const CMqttTestClient::Message& message : robot.Messages())
    {
        Json::Value root;
        if (ParseJson(message.payload, root) && root.isObject() && root["notice"].isObject())
            patients.push_back(JsonMemberText(root["notice"], "patId"));
    }
    return patients;
}

// A stop right after the agent made many messages: what the library still
// holds behind a full socket (the broker paused) is written out before the
// session ends, instead of being dropped after its "publish" lines.
TEST_F(RobotMqttServiceTest, AStopWritesOutWhatTheLibraryStillHolds)
{
    StartAgent();
    ConnectRobot();
    const auto pid = static_cast<pid_t>(broker.ProcessId());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    constexpr int kMessages = 200; // 20 MB: more than the two sockets' buffers hold
    const std::string padding(100000, 'x');
    for (int i = 0; i < kMessages; ++i)
        agent.mqttService.Publish("client/callPatientForTreatment", Notice(std::to_string(i) + padding));
    std::thread resume(
        [pid]
        {
            std::this_thread::sleep_for(100ms);
            ::kill(pid, SIGCONT);
        });
    agent.mqttService.Shutdown();
    resume.join();
    ASSERT_TRUE(robot->WaitForMessages(kMessages, 30s)) << robot->Messages().size() << " of " << kMessages;
    const auto messages = robot->Messages();
    EXPECT_EQ(Parsed(messages.back().payload)["notice"]["patId"].asString(), std::to_string(kMessages - 1) + padding);
    const auto lines = host.LinesOf("RobotMqtt");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("dropped", 0) == 0; }));
}

// A broker that takes nothing more before the stop's limit: the messages were
// journaled as they were handed over, so the journal says after them that the
// last may not have reached the broker, as the log does.
TEST_F(RobotMqttServiceTest, AStopTheBrokerDoesNotTakeIsToldInTheLogAndTheJournal)
{
    QTemporaryDir directory;
    const std::string journalPath = directory.filePath("journal.sqlite").toStdString();
    agent.Initialize(journalPath);
    agent.serviceStarted = true;
    ticker.start();
    ConnectRobot();
    const auto pid = static_cast<pid_t>(broker.ProcessId());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::string padding(100000, 'x');
    for (int i = 0; i < 200; ++i)
        agent.mqttService.Publish("client/callPatientForTreatment", Notice(std::to_string(i) + padding));
    agent.mqttService.Shutdown();
    ::kill(pid, SIGCONT);

    const std::string what = "what the broker had not taken 1000 ms after the stop";
    EXPECT_EQ(Count("dropped : " + what), 1u);
    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForReading(journalPath, error)) << error;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(store.Query({}, records, error)) << error;
    ASSERT_FALSE(records.empty());
    const JournalRecord& last = records.back();
    EXPECT_EQ(last.link + " " + last.kind, "robot dropped") << "the last record, after the messages";
    if (last.kind == "dropped")
        EXPECT_EQ(last.payload, what);
}

// The broker ends its connection in order, and a message for the robot is
// made (an HWN answer, a patient call) before the agent has read that end:
// the system would still take the write, and the message would be lost after
// a "publish" line. It is held and sent on the next connection instead.
TEST_F(RobotMqttServiceTest, AMessageMadeAfterTheBrokerEndedUnseenIsHeld)
{
    CScriptedBroker scripted;
    host.UseBrokerOnly(scripted.Port());
    host.settings["RobotMqttService/reconnect-sec"] = "1";
    StartAgent();
    ASSERT_TRUE(WaitUntil([&] { return scripted.subscribed; }));
    scripted.Close();
    // The end reaches the agent's socket while its loop is busy elsewhere.
    std::this_thread::sleep_for(50ms);
    agent.mqttService.Publish("client/callPatientForTreatment", Notice("late-1"));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "held : client/callPatientForTreatment patId late-1 (1 held)"));
    ASSERT_TRUE(WaitUntil([&] { return scripted.connections == 2 && !scripted.published.empty(); }, 10s))
        << "the message never came";
    EXPECT_EQ(Parsed(scripted.published[0])["notice"]["patId"].asString(), "late-1");
}
}

// The broker goes away while HWN keeps calling patients: the calls wait in
// the agent, in order, bounded by age and count, and go to the robot once
// the link is back and subscribed, before anything published after that.
TEST_F(RobotMqttServiceTest, MessagesHeldDuringAnOutageArriveOnceInOrderBeforeNewerOnes)
{
    std::int64_t now = 1000000;
    agent.SetClock([&] { return now; });
    host.settings["RobotMqttService/reconnect-sec"] = "5";
    host.settings["RobotMqttService/hold-sec"] = "30";
    host.settings["RobotMqttService/hold-max"] = "3";
    StartAgent();
    ConnectRobot();

    broker.Stop();
    ASSERT_TRUE(WaitForLine(" : connection lost"));
    robot.reset();

    // The first one ages out, the second is pushed out by the count bound.
    agent.mqttService.Publish("client/callPatientForTreatment", Notice("old"));
    now += 20000;
    for (const char* patient : {"p1", "p2", "p3", "p4"})
        agent.mqttService.Publish("client/callPatientForTreatment", Notice(patient));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "held : client/callPatientForTreatment patId p1 (2 held)"));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "dropped : client/callPatientForTreatment patId old: 3 messages held already"));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "dropped : client/callPatientForTreatment patId p1: 3 messages held already"));
    EXPECT_EQ(agent.mqttService.HeldCount(), 3u);
    EXPECT_EQ(Count("publish : " + WriteJson(Notice("p2"))), 0u) << "nothing is \"published\" while the link is down";
    EXPECT_TRUE(agent.WaitsOnClock()) << "held messages age on the tick";

    // The robot is back on the broker before the agent reconnects (no tick
    // runs meanwhile): QoS 0 keeps nothing for a subscriber not there yet.
    ticker.stop();
    ASSERT_TRUE(broker.Start()) << broker.Output();
    robot = std::make_unique<CMqttTestClient>(broker.Port());
    ASSERT_TRUE(robot->Connect());
    ASSERT_TRUE(robot->Subscribe("client/#"));
    now += 5001;
    ticker.start();
    ASSERT_TRUE(WaitForLine(" : reconnect success"));
    ASSERT_TRUE(WaitForLine(kSubackLine, 2));
    agent.mqttService.Publish("client/callPatientForTreatment", Notice("newer"));
    ASSERT_TRUE(robot->WaitForMessages(4));
    SpinFor(200ms);
    EXPECT_EQ(NoticePatients(*robot), (std::vector<std::string>{"p2", "p3", "p4", "newer"}));
    EXPECT_EQ(Count("sent : client/callPatientForTreatment patId p2, held 5.0 s"), 1u);
    EXPECT_EQ(agent.mqttService.HeldCount(), 0u);

    const CAgentStats::Mqtt& stats = agent.stats.mqtt;
    EXPECT_EQ(stats.held, 5u);
    EXPECT_EQ(stats.heldSent, 3u);
    EXPECT_EQ(stats.heldDroppedCount, 2u);
    EXPECT_EQ(stats.heldNow, 0u);
}

// However few they are, held messages take at most 64 MiB together: a patient
// call from HWN may be megabytes, and a thousand of them would be gigabytes.
// The oldest go first, each with its line, and the newest is held.
TEST_F(RobotMqttServiceTest, HeldMessagesTakeAtMost64MiBTogether)
{
    StartAgent();
    ConnectRobot();
    broker.Stop();
    ASSERT_TRUE(WaitForLine(" : connection lost"));

    const std::string name(4 << 20, 'x');
    for (int i = 0; i < 20; ++i)
    {
        Json::Value notice = Notice("b" + std::to_string(i));
        notice["notice"]["patNm"] = name;
        agent.mqttService.Publish("client/callPatientForTreatment", notice);
    }
    // Fifteen of just over 4 MiB fit; a sixteenth would pass 64 MiB.
    EXPECT_EQ(agent.mqttService.HeldCount(), 15u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(host.HasLine("RobotMqtt", "dropped : client/callPatientForTreatment patId b" + std::to_string(i) +
                                                  ": held messages would take more than 64 MiB"));
    EXPECT_TRUE(host.HasLine("RobotMqtt", "held : client/callPatientForTreatment patId b19 (15 held)"));
    EXPECT_EQ(agent.stats.mqtt.heldDroppedSize, 5u);
    EXPECT_EQ(agent.stats.mqtt.heldDroppedCount, 0u);
}

TEST_F(RobotMqttServiceTest, HeldMessagesOlderThanHoldSecAreDroppedOnTheTickWithTheirLine)
{
    std::int64_t now = 1000000;
    agent.SetClock([&] { return now; });
    host.settings["RobotMqttService/reconnect-sec"] = "100";
    host.settings["RobotMqttService/hold-sec"] = "10";
    StartAgent();
    ConnectRobot();
    broker.Stop();
    ASSERT_TRUE(WaitForLine(" : connection lost"));

    Json::Value answer;
    answer["correlationId"] = "c-17";
    answer["resultCode"] = 0;
    agent.mqttService.Publish("client/checkPatient", answer);
    ASSERT_TRUE(host.HasLine("RobotMqtt", "held : client/checkPatient correlationId c-17 (1 held)"));
    now += 10000; // exactly the bound: still held
    SpinFor(100ms);
    EXPECT_EQ(agent.mqttService.HeldCount(), 1u);
    now += 1;
    ASSERT_TRUE(WaitForLine("dropped : client/checkPatient correlationId c-17: held longer than 10 s"));
    EXPECT_EQ(agent.stats.mqtt.heldDroppedAge, 1u);
    EXPECT_EQ(agent.mqttService.HeldCount(), 0u);
}

TEST_F(RobotMqttServiceTest, WithHoldingOffAMessageWhileDownIsDroppedAndSaidSo)
{
    host.settings["RobotMqttService/hold-sec"] = "0";
    StartAgent();
    ConnectRobot();
    broker.Stop();
    ASSERT_TRUE(WaitForLine(" : connection lost"));
    agent.mqttService.Publish("client/callPatientForTreatment", Notice("p9"));
    EXPECT_TRUE(host.HasLine(
        "RobotMqtt", "dropped : client/callPatientForTreatment patId p9: the link is down and holding is off"));
    EXPECT_EQ(agent.mqttService.HeldCount(), 0u);
    EXPECT_EQ(agent.stats.mqtt.heldDroppedOff, 1u);
    EXPECT_EQ(host.settings["RobotMqttService/hold-max"], "1000") << "every key is written back";
}

TEST_F(RobotMqttServiceTest, TheAnswerIsMadeBeforeTheRequestsLogLinesAndTheirOrderStays)
{
    // The answer leaves first and the bookkeeping follows: when the echo is
    // handed to the library, none of the request's lines is written yet; they
    // all come after it, in the order they always had.
    StartAgent();
    ConnectRobot();
    host.Clear();
    agent.mqttService.SetPublishObserver(
        [this](const std::string& topic, const std::string&) { host.lines.push_back({"wire", topic}); });

    const std::string request = EchoRequest("7", R"("first")");
    ASSERT_TRUE(Ask(request));
    ASSERT_TRUE(WaitForLine("subscribe : " + request));
    std::vector<std::string> order;
    for (const CRecordingHost::Line& line : host.lines)
        if (line.list == "wire" || line.list == "RobotMqtt")
            order.push_back(line.list == "wire" ? "answer made" : line.text.substr(0, line.text.find(" : ")));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "answer made");
    const auto position = [&](const std::string& prefix) {
        return std::find(order.begin(), order.end(), prefix) - order.begin();
    };
    EXPECT_LT(position("subscribe"), position("publish"));
    EXPECT_EQ(std::count(order.begin(), order.end(), "subscribe"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "publish"), 1);
}
