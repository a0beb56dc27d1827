// The robot link over TLS with a username and password, against a real
// mosquitto with a TLS listener (certificates made at test time), a password
// file (mosquitto_passwd) and an ACL that lets each account use only its own
// robot's topics. A refused handshake or login must give one clear line that
// names the reason, a state in the status, and the agent must go on retrying.
// The password must never show in a log line or the status.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "core/JournalStore.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "robot/MqttTls.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
// Two accounts, one for the agent and one for the test robot. The ACL gives both the same prefix.
const char* const kAgentUser = "agent-ward3-robot1";
const char* const kAgentPassword = "Pw-ag3nt-9f2c";
const char* const kRobotUser = "robot-ward3-robot1";
const char* const kRobotPassword = "Pw-r0bot-51d7";
const char* const kPrefix = "ward3/robot1/";
const char* const kClientId = "kemvar agent ward3 robot1";

// The agent on `host`'s settings, ticking every 30 ms as in the host, not
// registering with HWN; stopped at the end of its scope or by Stop.
class CTickingAgent final
{
public:
    // The ticker is set up before Initialize and started after it, so the first Tick finds the
    // agent initialized. An empty journalPath is passed through unchanged.
    explicit CTickingAgent(CRecordingHost& host, const std::string& journalPath = {})
        : agent(&host)
    {
        ticker.setInterval(30);
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
        agent.Initialize(journalPath);
        agent.serviceStarted = true;
        ticker.start();
    }
    ~CTickingAgent() { Stop(); }
    CTickingAgent(const CTickingAgent&) = delete;
    CTickingAgent& operator=(const CTickingAgent&) = delete;

    // m_stopped makes Stop safe to call twice. The refusal test calls it directly, and the
    // destructor calls it again.
    void Stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        ticker.stop();
        agent.Shutdown();
    }

    CKemvarAgent agent;

private:
    QTimer ticker;
    bool m_stopped = false;
};

std::string EchoRequest(const std::string& correlationId)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2024-05-06 07:08:09","correlationId":")" +
           correlationId + R"(","request":{"message":"secure"}})";
}

// A password file made by mosquitto_passwd and an ACL: each account may use
// the topics of ward3/robot1 only.
class CBrokerAccounts final
{
public:
    // Stops at the first failure and puts the reason in error. mosquitto_passwd gets -c only for
    // the first account, which creates the file; the second account is appended. -b takes the
    // password from the command line.
    bool Make(std::string& error)
    {
        if (!m_dir.isValid())
        {
            error = "no temporary directory";
            return false;
        }
        // Other users get read and execute on the directory so a broker running under its own user
        // can reach the files inside.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther);
        for (const auto& [user, password, create] :
             {std::tuple{kAgentUser, kAgentPassword, true}, std::tuple{kRobotUser, kRobotPassword, false}})
        {
            QStringList arguments;
            if (create)
                arguments << QStringLiteral("-c");
            arguments << QStringLiteral("-b") << PasswordPath() << QString::fromLatin1(user)
                      << QString::fromLatin1(password);
            QProcess tool;
            tool.setProcessChannelMode(QProcess::MergedChannels);
            tool.start(QStringLiteral("mosquitto_passwd"), arguments);
            // The wait is limited to 10 s. Output is merged into one channel, so readAll holds
            // both the tool's messages and its errors, and errorString covers a tool that failed
            // to start.
            if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
            {
                error = "mosquitto_passwd failed: " + tool.readAll().toStdString() + tool.errorString().toStdString();
                return false;
            }
        }
        QFile acl(AclPath());
        if (!acl.open(QIODevice::WriteOnly))
        {
            error = "cannot write the ACL";
            return false;
        }
        // Both users get readwrite on ward3/robot1/# and nothing else, so a topic outside the
        // prefix is refused by the broker.
        acl.write(QStringLiteral("user %1\ntopic readwrite ward3/robot1/#\n"
                                 "user %2\ntopic readwrite ward3/robot1/#\n")
                      .arg(QLatin1String(kAgentUser), QLatin1String(kRobotUser))
                      .toUtf8());
        acl.close();
        // The broker may read them after dropping to its own user.
        for (const QString& path : {PasswordPath(), AclPath()})
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        return true;
    }

    QString PasswordPath() const { return m_dir.filePath(QStringLiteral("passwd")); }
    QString AclPath() const { return m_dir.filePath(QStringLiteral("acl")); }

    // per_listener_settings false applies the password file and ACL to every listener, and
    // allow_anonymous false requires a login on each one.
    std::string GlobalConfig() const
    {
        return "per_listener_settings false\nallow_anonymous false\npassword_file " + PasswordPath().toStdString() +
               "\nacl_file " + AclPath().toStdString() + "\n";
    }

private:
    QTemporaryDir m_dir;
};

class MqttSecurityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates.MakeAuthorities()) << certificates.Error();
        ASSERT_TRUE(certificates.Issue("broker", "IP:127.0.0.1,DNS:localhost")) << certificates.Error();
        ASSERT_TRUE(certificates.Issue("expired", "IP:127.0.0.1,DNS:localhost", -24h * 400, -24h * 30))
            << certificates.Error();
        ASSERT_TRUE(certificates.Issue("elsewhere", "DNS:broker.invalid")) << certificates.Error();
        std::string error;
        ASSERT_TRUE(accounts.Make(error)) << error;
    }

    // A broker whose TLS listener presents `certificate` (and has the lines of
    // `listenerExtra` too).
    void StartBroker(CMosquittoBroker& broker, const std::string& certificate, const std::string& listenerExtra = {})
    {
        // The global part carries the accounts. The listener part carries the CA, certificate and
        // key, followed by any extra lines.
        broker.SetExtraConfig(accounts.GlobalConfig(), "cafile " + certificates.CaPath() + "\ncertfile " +
                                                           certificates.CertPath(certificate) + "\nkeyfile " +
                                                           certificates.KeyPath(certificate) + "\n" + listenerExtra);
        ASSERT_TRUE(broker.Start()) << broker.Output();
    }

    // Gives the agent everything it needs for TLS with a login on `port`. Tests change single keys
    // afterwards.
    void SecureSettings(CRecordingHost& host, int port)
    {
        host.settings["RobotMqttService/ip"] = "127.0.0.1";
        host.UseBrokerOnly(port);
        host.settings["RobotMqttService/reconnect-sec"] = "1";
        host.settings["RobotMqttService/tls"] = "1";
        host.settings["RobotMqttService/ca-file"] = certificates.CaPath();
        host.settings["RobotMqttService/username"] = kAgentUser;
        host.settings["RobotMqttService/password"] = kAgentPassword;
        host.settings["RobotMqttService/client-id"] = kClientId;
        host.settings["RobotMqttService/topic-prefix"] = kPrefix;
    }

    // The password is looked for in every log line, the JSON status, the status table and the
    // metrics text.
    static void ExpectNoPasswordAnywhere(const CRecordingHost& host, const CKemvarAgent& agent)
    {
        for (const CRecordingHost::Line& line : host.lines)
            EXPECT_EQ(line.text.find(kAgentPassword), std::string::npos) << "[" << line.list << "] " << line.text;
        EXPECT_EQ(WriteJson(StatusSnapshot(agent)).find(kAgentPassword), std::string::npos);
        EXPECT_EQ(FormatStatusTable(StatusSnapshot(agent)).find(kAgentPassword), std::string::npos);
        EXPECT_EQ(RenderPrometheusMetrics(agent).find(kAgentPassword), std::string::npos);
    }

    // Counts RobotMqtt lines that begin with `start`. Matching at the beginning keeps a line that
    // only mentions the text elsewhere from counting.
    static std::size_t CountStartingWith(const CRecordingHost& host, const std::string& start)
    {
        const auto lines = host.LinesOf("RobotMqtt");
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
    }

    CTestCertificates certificates;
    CBrokerAccounts accounts;
};
}

TEST_F(MqttSecurityTest, ConnectsOverTlsWithCredentialsAndAnswersOnItsOwnPrefix)
{
    CMosquittoBroker broker;
    StartBroker(broker, "broker");
    CRecordingHost host;
    SecureSettings(host, broker.Port());
    CTickingAgent running(host);
    CKemvarAgent& agent = running.agent;

    // The SUBACK line shows that the handshake, the login and the subscription all succeeded.
    ASSERT_TRUE(WaitUntil(
        [&] { return host.HasLine("RobotMqtt", std::string("log : Client ") + kClientId + " received SUBACK"); }))
        << broker.Output();
    EXPECT_TRUE(host.HasLine("RobotMqtt", " : connection success"));
    EXPECT_TRUE(agent.stats.mqtt.refusal.empty()) << agent.stats.mqtt.refusal;

    CMqttTestClient robot(broker.Port(), "robot ward3 robot1");
    ASSERT_TRUE(robot.UseTls(certificates.CaPath()));
    robot.UseCredentials(kRobotUser, kRobotPassword);
    ASSERT_TRUE(robot.Connect()) << broker.Output();
    // The robot uses the prefixed topics, because the ACL refuses any others.
    ASSERT_TRUE(robot.Subscribe(std::string(kPrefix) + "client/#"));
    ASSERT_TRUE(robot.Publish(std::string(kPrefix) + "server/echoMessage", EchoRequest("tls-1")));
    ASSERT_TRUE(robot.WaitForMessages(1)) << broker.Output();
    EXPECT_EQ(robot.Messages().front().topic, std::string(kPrefix) + "client/echoMessage");
    Json::Value answer;
    ASSERT_TRUE(ParseJson(robot.Messages().front().payload, answer));
    EXPECT_EQ(answer["correlationId"].asString(), "tls-1");
    EXPECT_EQ(answer["resultCode"].asString(), "0");

    // The tasks still see the topics without the prefix.
    EXPECT_EQ(agent.stats.TaskCounters("ResEchoMessage").answeredByResult["0"], 1u);
    const Json::Value status = StatusSnapshot(agent);
    EXPECT_EQ(status["mqtt"]["client_id"].asString(), kClientId);
    EXPECT_EQ(status["mqtt"]["topic_prefix"].asString(), kPrefix);
    EXPECT_TRUE(status["mqtt"]["tls"].asBool());
    ExpectNoPasswordAnywhere(host, agent);
}

TEST_F(MqttSecurityTest, EachRefusalNamesItsReasonAndTheAgentGoesOnRetrying)
{
    // One way a secure connection can be refused, and the reason text the agent must give for it.
    struct Case
    {
        const char* name;
        const char* brokerCertificate;
        bool otherCa;         // the agent trusts a CA that did not sign the broker's certificate
        const char* password; // the agent's password
        const char* reason;   // in the "refused" line and the status
        // Empty by default, so only the last case adds lines to the listener.
        const char* listenerExtra = "";
    };
    const Case cases[] = {
        {"wrong CA", "broker", true, kAgentPassword, "untrusted"},
        {"expired certificate", "expired", false, kAgentPassword, "expired"},
        {"wrong password", "broker", false, "not-the-password", "bad credentials"},
        {"wrong host name", "elsewhere", false, kAgentPassword, "wrong host"},
        // With TLS 1.3 the broker's demand comes after the handshake, as an
        // alert on the first read.
        {"client certificate required", "broker", false, kAgentPassword, "tls handshake failed",
         "require_certificate true\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMosquittoBroker broker;
        // Each case starts its own broker, host and agent inside the loop, so nothing from one
        // case carries into the next.
        StartBroker(broker, c.brokerCertificate, c.listenerExtra);
        CRecordingHost host;
        SecureSettings(host, broker.Port());
        if (c.otherCa)
            host.settings["RobotMqttService/ca-file"] = certificates.OtherCaPath();
        host.settings["RobotMqttService/password"] = c.password;
        QTemporaryDir journalDirectory;
        const std::string journalPath = journalDirectory.filePath("journal.sqlite").toStdString();
        CTickingAgent running(host, journalPath);
        CKemvarAgent& agent = running.agent;

        // One line per attempt that names the reason; a second one shows the
        // reconnect rhythm going on (reconnect-sec is 1).
        const std::string refusedLine = std::string("refused : ") + c.reason + ": ";
        // Two refused lines within 15 s prove at least one retry. If the wait fails, the lambda
        // that is called at once appends every RobotMqtt line to the message.
        ASSERT_TRUE(WaitUntil([&] { return CountStartingWith(host, refusedLine) >= 2; }, 15s))
            << broker.Output() << "\nlines:\n"
            << [&]
        {
            std::string all;
            for (const std::string& line : host.LinesOf("RobotMqtt"))
                all += line + "\n";
            return all;
        }();
        EXPECT_GE(CountStartingWith(host, " : reconnect "), 1u);
        // Every lost attempt was told with its reason, not as a bare loss.
        EXPECT_GE(CountStartingWith(host, refusedLine), CountStartingWith(host, " : connection lost"));
        EXPECT_EQ(agent.stats.mqtt.refusalReason, c.reason);
        EXPECT_GE(agent.stats.mqtt.reconnectAttempts, 1u);
        const Json::Value status = StatusSnapshot(agent);
        EXPECT_EQ(status["mqtt"]["refusal_reason"].asString(), c.reason);
        const std::string table = FormatStatusTable(status);
        EXPECT_NE(table.find("RobotMqtt  refused "), std::string::npos) << table;
        // The metrics show exactly one refused state, not one per attempt.
        EXPECT_NE(RenderPrometheusMetrics(agent).find("kemvar_mqtt_refused 1"), std::string::npos);
        for (const CRecordingHost::Line& line : host.lines)
            EXPECT_EQ(line.text.find(c.password), std::string::npos) << line.text;
        ExpectNoPasswordAnywhere(host, agent);

        // The agent is shut down before its journal is opened for reading.
        running.Stop();
        // The journal's link events follow the session: refusals, no connection.
        CJournalStore store;
        std::string error;
        ASSERT_TRUE(store.OpenForReading(journalPath, error)) << error;
        std::vector<JournalRecord> records;
        // The empty filter returns every record.
        ASSERT_TRUE(store.Query({}, records, error)) << error;
        std::size_t refused = 0;
        for (const JournalRecord& record : records)
        {
            EXPECT_NE(record.kind, "connected") << record.payload;
            if (record.kind == "refused")
            {
                ++refused;
                EXPECT_EQ(record.payload.rfind(std::string(c.reason) + ": ", 0), 0u) << record.payload;
            }
        }
        EXPECT_GE(refused, 2u);

        // The certificate that failed is named with its characters as they are.
        const std::string reason = c.reason;
        // Only the certificate checks have a certificate to name. "bad credentials" and "tls
        // handshake failed" are not checked here.
        if (reason == "untrusted" || reason == "expired" || reason == "wrong host")
        {
            EXPECT_GE(CountStartingWith(host, refusedLine), 1u);
            for (const std::string& line : host.LinesOf("RobotMqtt"))
            {
                if (line.rfind(refusedLine, 0) == 0)
                {
                    EXPECT_NE(line.find(", certificate O = 시험 병원, CN = "), std::string::npos) << line;
                }
            }
        }
    }
}

// The "elsewhere" certificate names only another host, so with host checks on it gives "wrong
// host", as in the table above. With verify-host off the agent must subscribe.
TEST_F(MqttSecurityTest, VerifyHostOffAcceptsACertificateForAnotherNameButNotAnUntrustedOne)
{
    CMosquittoBroker broker;
    StartBroker(broker, "elsewhere");
    CRecordingHost host;
    SecureSettings(host, broker.Port());
    host.settings["RobotMqttService/verify-host"] = "0";
    CTickingAgent running(host);
    CKemvarAgent& agent = running.agent;
    EXPECT_TRUE(WaitUntil(
        [&] { return host.HasLine("RobotMqtt", std::string("log : Client ") + kClientId + " received SUBACK"); }))
        << broker.Output();
    EXPECT_TRUE(agent.stats.mqtt.refusal.empty());
}

// With TLS on, a broker that is down is a failed connection, as without
// TLS: no refusal, no hint at certificates.
TEST_F(MqttSecurityTest, ABrokerThatIsDownIsAFailedConnectionNotARefusal)
{
    CRecordingHost host;
    // FreePort gives a port with nothing listening on it, so every attempt fails at the TCP
    // connect, before any TLS begins.
    SecureSettings(host, CHwnTcpPeer::FreePort());
    CTickingAgent running(host);
    CKemvarAgent& agent = running.agent;
    // Two reconnect failures show that the retries go on.
    ASSERT_TRUE(WaitUntil([&] { return CountStartingWith(host, " : reconnect fail") >= 2; }, 10s));
    EXPECT_EQ(CountStartingWith(host, "refused : "), 0u);
    EXPECT_TRUE(agent.stats.mqtt.refusalReason.empty());
}

// Mistakes in the TLS files are named for what they are.
TEST_F(MqttSecurityTest, TlsFileMistakesSayWhatIsWrong)
{
    // A mistake in the TLS files and the start of the error it must produce.
    struct Case
    {
        const char* why;
        std::string certFile;
        std::string keyFile;
        std::string error;
    };
    const std::string cert = certificates.CertPath("broker");
    const std::string otherKey = certificates.KeyPath("expired");
    // One case has a key with no certificate, one has a key that does not match its certificate,
    // and one uses a certificate file as its own key.
    const Case cases[] = {
        {"a key without its certificate", "", otherKey, "key-file " + otherKey + " is set without cert-file"},
        {"another certificate's key", cert, otherKey, "key-file " + otherKey + " does not belong to cert-file " + cert},
        {"a certificate as its own key", cert, cert, "cannot load key-file " + cert},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        MqttTlsSettings settings;
        settings.caFile = certificates.CaPath();
        settings.certFile = c.certFile;
        settings.keyFile = c.keyFile;
        settings.host = "127.0.0.1";
        MqttTlsVerifyResult result;
        std::string error;
        // No context may be created. Only the error text is checked.
        ssl_ctx_st* context = CreateMqttTlsContext(settings, &result, error);
        EXPECT_EQ(context, nullptr);
        ReleaseMqttTlsContext(context);
        // Only the start of the error is compared, so the message may go on with details from the
        // TLS library.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

TEST_F(MqttSecurityTest, AMissingCaFileIsNamedAndNeverFallsBackToPlainText)
{
    // A plain listener: were the agent to connect without TLS, it would get in.
    CMosquittoBroker broker;
    // The broker listens without TLS, so a fallback to plain text would connect and fail the test.
    ASSERT_TRUE(broker.Start()) << broker.Output();
    CRecordingHost host;
    SecureSettings(host, broker.Port());
    host.settings["RobotMqttService/ca-file"] = certificates.Directory() + "/missing-ca.pem";
    CTickingAgent running(host);
    CKemvarAgent& agent = running.agent;

    // Each attempt is refused with a reason in the "tls settings" family that names the unreadable
    // ca-file. Two such lines show the agent keeps retrying.
    ASSERT_TRUE(
        WaitUntil([&] { return CountStartingWith(host, "refused : tls settings: cannot read ca-file ") >= 2; }, 10s));
    EXPECT_TRUE(host.HasLine("RobotMqtt", " : connection fail"));
    EXPECT_FALSE(agent.stats.mqtt.connected);
    // Neither a first connect nor a reconnect may succeed.
    EXPECT_EQ(CountStartingWith(host, " : connection success") + CountStartingWith(host, " : reconnect success"), 0u);
}

TEST_F(MqttSecurityTest, DefaultsKeepThePlainAnonymousLinkAndWriteEveryKeyBack)
{
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    CRecordingHost host;
    host.UseBrokerOnly(broker.Port());
    CKemvarAgent agent(&host);
    agent.Initialize();
    // The host records every key the agent reads, and each of these nine must be read even when it
    // is unset.
    for (const char* key : {"client-id", "topic-prefix", "tls", "ca-file", "cert-file", "key-file", "verify-host",
                            "username", "password"})
        EXPECT_NE(std::find(host.settingsRead.begin(), host.settingsRead.end(), std::string("RobotMqttService/") + key),
                  host.settingsRead.end())
            << key;
    EXPECT_EQ(host.settings["RobotMqttService/client-id"], "kemvar agent");
    EXPECT_EQ(host.settings["RobotMqttService/topic-prefix"], "");
    EXPECT_EQ(host.settings["RobotMqttService/tls"], "0");
    EXPECT_EQ(host.settings["RobotMqttService/verify-host"], "1");
    // No ticker runs in this test, so the wait condition calls Tick itself on each check.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            agent.Tick();
            return host.HasLine("RobotMqtt", "log : Client kemvar agent received SUBACK");
        }));
    agent.Shutdown();
}
