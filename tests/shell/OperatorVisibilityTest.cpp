/*
 * End-to-end checks of what an operator can see of a running agent. ParseMetricsEndpoint must
 * accept loopback endpoints and refuse the rest, and CMetricsServer must answer /health only on
 * its bound address. A real agent process is then run against a Mosquitto broker, an HWN HTTPS
 * simulator and an HWN TCP peer. The test reads its /metrics counters after known traffic and runs
 * a second process with --status, checking its table and exit codes. HttpGet and RunStatus drive
 * the endpoint and that second process; HttpGet spins the event loop so servers on this thread
 * keep answering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>

#include "core/KemvarAgent.h"
#include "shell/MetricsServer.h"
#include "tests/shell/TestSettings.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

namespace
{
using namespace std::chrono_literals;

// A plain HTTP GET on loopback; the whole answer (head and body), or "" when
// nothing answered. Spins the event loop while it waits, so a server living on
// this very thread can answer.
std::string HttpGet(const char* host, quint16 port, const char* path)
{
    // A socket that ends Unconnected before connecting means nothing listened, and "" is returned.
    QTcpSocket socket;
    socket.connectToHost(QString::fromLatin1(host), port);
    // While the socket is still looking up or connecting, the wait goes on, up to 3 s. A timeout
    // or a refusal both return "".
    if (!WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState ||
                                socket.state() == QAbstractSocket::UnconnectedState; }, 3s) ||
        socket.state() != QAbstractSocket::ConnectedState)
        return {};
    // "Connection: close" makes the server close after its answer, so the socket turning
    // Unconnected marks the end of the reply.
    socket.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Reading inside the wait keeps what arrives before the close. A final read after it picks up
    // the rest, even when the wait timed out.
    WaitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 5s);
    answer += socket.readAll();
    return answer.toStdString();
}

// Runs the agent executable with --status for one settings directory. It returns the exit code and
// fills output with stdout and stderr together. The test expects 0 with the broker up, 1 after it
// stops, and 3 when no agent runs for that directory.
int RunStatus(QString& output, const QString& settingsDirectory)
{
    QProcess status;
    status.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {QStringLiteral("--status"), settingsDirectory});
    status.waitForFinished(10000);
    output = QString::fromUtf8(status.readAllStandardOutput() + status.readAllStandardError());
    return status.exitCode();
}
}

TEST(MetricsEndpoint, AcceptsOnlyLoopbackAddresses)
{
    struct Case
    {
        const char* value;
        bool accepted;
        int port;
    };
    const Case cases[] = {
        {"9100", true, 9100},          {"127.0.0.1:9100", true, 9100}, {"localhost:0", true, 0},
        {"[::1]:9100", true, 9100},    {"0.0.0.0:9100", false, 0},     {"192.168.1.5:9100", false, 0},
        {"metrics.example:9100", false, 0}, {"70000", false, 0},       {"", false, 0},
        {"12ab", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // port starts at 1, so the accepted "localhost:0" proves the parser really wrote 0.
        std::uint16_t port = 1;
        std::string error;
        EXPECT_EQ(ParseMetricsEndpoint(c.value, port, error), c.accepted);
        if (c.accepted)
            EXPECT_EQ(port, c.port);
        else
            EXPECT_FALSE(error.empty());
    }
}

TEST(MetricsEndpoint, IsReachableOnLoopbackOnly)
{
    // No broker here, so /health still answers 200 but reports mqtt disconnected.
    CRecordingHost host;
    CKemvarAgent agent(&host);
    CMetricsServer server(agent);
    std::string error;
    // Port 0 lets the system choose a free port, read back through Port().
    ASSERT_TRUE(server.Listen(0, error)) << error;
    const std::string health = HttpGet("127.0.0.1", server.Port(), "/health");
    EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
    EXPECT_NE(health.find("mqtt disconnected"), std::string::npos) << health;
    // 127.0.0.2 is this machine too, but not the address the endpoint is bound to.
    EXPECT_EQ(HttpGet("127.0.0.2", server.Port(), "/health"), "");
}

// A real agent process with its metrics endpoint: it registers with the HWN
// simulator, a robot asks for echoes and a patient check, HWN pushes a frame,
// and both the endpoint and --status show the counters move.
TEST(OperatorVisibility, CountersFollowRealTrafficAndStatusReportsThem)
{
    CTestSettings world;
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    CHwnSimulator hwnHttp;
    ASSERT_TRUE(hwnHttp.Start()) << hwnHttp.Output();
    // The agent's HWN TCP port, written into the settings below for both port and outerPort.
    const quint16 tcpPort = ClosedLoopbackPort();
    {
        QFile ini(QString::fromStdString(world.IniPath()));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The HTTP service host points at the simulator and the MQTT port at the broker, so the
        // agent talks only to test peers.
        ini.write(QStringLiteral("[HwnTcpService]\r\nport=%1\r\nouterPort=%1\r\n"
                                 "[HwnHttpService]\r\nhost=%2\r\n"
                                 "[RobotMqttService]\r\nport=%3\r\n[startService]\r\nreconnect=3600\r\n")
                      .arg(tcpPort)
                      .arg(QString::fromStdString(hwnHttp.ApiUrl()))
                      .arg(broker.Port())
                      .toUtf8());
    }

    QProcess agent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // SSL_CERT_FILE names the CA bundle OpenSSL uses, so the agent can verify the simulator's
    // certificate.
    environment.insert(QStringLiteral("SSL_CERT_FILE"), QString::fromStdString(hwnHttp.CaPath()));
    agent.setProcessEnvironment(environment);
    // "--metrics 0" lets the agent pick the port. It logs the URL, and the regular expression
    // extracts the port from that line.
    agent.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE),
                {QStringLiteral("--headless"), QStringLiteral("--metrics"), QStringLiteral("0"),
                 world.SettingsDirectory()});
    QString log;
    quint16 metricsPort = 0;
    const QRegularExpression metricsLine(QStringLiteral("metrics : http://127.0.0.1:(\\d+)/metrics"));
    // The wait needs all three: a metrics port, SUBACK for the MQTT subscription, and the first
    // HWN HTTP response.
    ASSERT_TRUE(WaitUntil([&] {
        log += QString::fromUtf8(agent.readAllStandardOutput());
        const auto match = metricsLine.match(log);
        metricsPort = match.hasMatch() ? match.captured(1).toUShort() : 0;
        // Registered first: a waiting task takes whichever HWN answer comes first.
        return metricsPort != 0 && log.contains(QStringLiteral("SUBACK")) &&
               log.contains(QStringLiteral("[HwnHttp] response : "));
    }, 15s)) << log.toStdString();

    CMqttTestClient robot(broker.Port());
    ASSERT_TRUE(robot.Connect());
    ASSERT_TRUE(robot.Subscribe("client/#"));
    // Three complete echo requests, then one missing its fields, then a patient check.
    // WaitForMessages(5) expects one answer for each of the five.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(robot.Publish("server/echoMessage", R"({"id":"request/echoMessage","timestamp":"t","correlationId":")" +
                                                            std::to_string(i) + R"(","request":{"message":"m"}})"));
    ASSERT_TRUE(robot.Publish("server/echoMessage", R"({"id":"request/echoMessage"})"));
    ASSERT_TRUE(robot.Publish("server/checkPatient", R"({"id":"request/checkPatient","timestamp":"t",)"
                                                     R"("correlationId":"p","request":{"patId":"11122233"}})"));
    ASSERT_TRUE(robot.WaitForMessages(5));

    // The registration's query arrived over TCP already; one more frame from HWN.
    CHwnTcpPeer hwn;
    ASSERT_TRUE(hwn.Connect(tcpPort));
    ASSERT_TRUE(hwn.SendFrame(R"({"_API_NAME":"RBT_Unknown"})"));
    ASSERT_TRUE(hwn.SendFrame(R"({"_API_NAME":"RBT_CallPatientForTreatment","PAT_ID":"7","POS_CD":"X"})"));
    ASSERT_TRUE(robot.WaitForMessages(6));

    std::string metrics;
    // Counters move asynchronously, so the endpoint is polled until the three TCP frames are
    // counted before the other counters are read.
    ASSERT_TRUE(WaitUntil([&] {
        metrics = HttpGet("127.0.0.1", metricsPort, "/metrics");
        return metrics.find("kemvar_tcp_frames_received_total 3") != std::string::npos;
    }, 10s)) << metrics;
    EXPECT_NE(metrics.find("kemvar_service_started 1"), std::string::npos);
    // Two HTTP calls: the registration and the patient check. The incomplete echo is counted as
    // refused, not accepted.
    EXPECT_NE(metrics.find("kemvar_http_calls_total{outcome=\"ok\"} 2"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_http_call_duration_seconds_count 2"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_http_posters_busy 0"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kemvar_task_answers_total{result_code=\"0\",task=\"ResCheckPatient\"} 1"),
              std::string::npos);
    EXPECT_NE(metrics.find("kemvar_mqtt_connected 1"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_tcp_listening 1"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_mqtt_messages_received_total 5"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_task_answers_total{result_code=\"0\",task=\"ResEchoMessage\"} 3"),
              std::string::npos);
    EXPECT_NE(metrics.find("kemvar_task_requests_refused_total{reason=\"incomplete\",task=\"ResEchoMessage\"} 1"),
              std::string::npos);
    EXPECT_NE(metrics.find("kemvar_robot_round_trip_seconds_count 4"), std::string::npos);
    // Two accepted TCP connections: the registration's and the test peer's.
    EXPECT_NE(metrics.find("kemvar_tcp_connections_accepted_total 2"), std::string::npos);
    // Counted by the tasks that acted, whatever their names.
    EXPECT_NE(metrics.find("kemvar_task_requests_accepted_total{task=\"ResEchoMessage\"} 3"), std::string::npos);
    EXPECT_NE(metrics.find("kemvar_task_requests_accepted_total{task=\"AckCallPatientForTreatment\"} 1"),
              std::string::npos);
    EXPECT_NE(metrics.find("kemvar_task_notices_relayed_total{task=\"AckCallPatientForTreatment\"} 1"),
              std::string::npos);

    QString status;
    const QString settings = world.SettingsDirectory();
    EXPECT_EQ(RunStatus(status, settings), 0) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("connected"))) << status.toStdString();
    // task, state, accepted, refused busy / header, relayed, timeouts, resets, answers by resultCode
    EXPECT_TRUE(status.contains(QStringLiteral("resultCode=count"))) << status.toStdString();
    // In the echo row the header refusal is the incomplete request. Its answers read -2=1 0=3: one
    // refusal answer and three successes.
    EXPECT_TRUE(status.contains(QRegularExpression(QStringLiteral("ResEchoMessage\\s+0\\s+3\\s+0\\s+1\\s+0\\s+0\\s+0\\s+-2=1 0=3\n"))))
        << status.toStdString();
    EXPECT_TRUE(status.contains(
        QRegularExpression(QStringLiteral("AckCallPatientForTreatment\\s+0\\s+1\\s+0\\s+0\\s+1\\s+0\\s+0\\s+-\n"))))
        << status.toStdString();
    // Another settings directory is another agent: none runs there.
    QString elsewhere;
    // Exit code 3 means no agent runs for that directory, and the output names the settings file
    // it looked for.
    EXPECT_EQ(RunStatus(elsewhere, world.Root() + QStringLiteral("/elsewhere")), 3) << elsewhere.toStdString();
    EXPECT_TRUE(elsewhere.contains(QStringLiteral("elsewhere/KemvarAgentApp.ini"))) << elsewhere.toStdString();

    broker.Stop();
    // The agent notices the lost broker on its own schedule, so --status is polled until it
    // reports 1.
    ASSERT_TRUE(WaitUntil([&] { return RunStatus(status, settings) == 1; }, 10s)) << status.toStdString();

    // A terminate request must end the agent with exit code 0, after which --status finds no agent
    // (3).
    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(10000));
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_EQ(RunStatus(status, settings), 3) << status.toStdString();
}
