#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>

#include "core/KemvarAgent.h"
#include "shell/AppIcon.h"
#include "shell/DesktopHost.h"
#include "shell/LogListModel.h"
#include "shell/MainWindow.h"
#include "shell/StatusStrip.h"
#include "shell/TrayIcon.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/Wait.h"

namespace
{
using namespace std::chrono_literals;

// The badge sits in the lower right corner of the tray icon; its centre
// carries the health's colour.
QColor BadgeColour(const QIcon& icon)
{
    const QImage image = icon.pixmap(QSize(64, 64)).toImage();
    const qreal badge = 64 * 0.55;
    // Left of the mark inside the disc (tick, exclamation mark and cross all leave it free).
    return image.pixelColor(static_cast<int>(64 - badge * 0.82), static_cast<int>(64 - badge * 0.5));
}

bool Near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

// The window of a real agent (its ticker, links and tasks) against a real
// broker and the HWN simulator, each of which the test can stop and start.
class StatusStripTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.Start()) << broker.Output();
        caPath = qgetenv("SSL_CERT_FILE");
        hadCaPath = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    }

    void TearDown() override
    {
        if (host)
            host->Stop();
        host.reset();
        if (hadCaPath)
            qputenv("SSL_CERT_FILE", caPath);
        else
            qunsetenv("SSL_CERT_FILE");
    }

    // Starts the agent's window with HWN at `hwnUrl`.
    void StartAgent(const std::string& hwnUrl, int alertSec = 10, int holdSec = 60)
    {
        tcpPort = ClosedLoopbackPort();
        QFile ini(QString::fromStdString(world.IniPath()));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("[HwnTcpService]\r\nport=%1\r\nouterPort=%1\r\n"
                                 "[HwnHttpService]\r\nhost=%2\r\n"
                                 "[RobotMqttService]\r\nport=%3\r\nreconnect-sec=1\r\nalert-sec=%4\r\nhold-sec=%5\r\n"
                                 "[startService]\r\nreconnect=3600\r\n")
                      .arg(tcpPort)
                      .arg(QString::fromStdString(hwnUrl))
                      .arg(broker.Port())
                      .arg(alertSec)
                      .arg(holdSec)
                      .toUtf8());
        ini.close();
        host = std::make_unique<CDesktopHost>(world.IniPath(), QString());
        QObject::connect(&Tray(), &CTrayIcon::messageShown,
                         [this](const QString& title, const QString& text) { messages.append(title + ": " + text); });
        host->Start();
    }

    CStatusStrip& Strip() { return host->Window().StatusStrip(); }
    CTrayIcon& Tray() { return host->Tray(); }

    // The strip, the tray icon and its hover text all show `health` overall.
    bool ShowsOverall(LinkHealth health)
    {
        return Strip().Worst() == health && Tray().Health() == health &&
               Tray().ToolTip().startsWith(QStringLiteral("KemvarAgentApp: ") + HealthName(health));
    }

    void ExpectIcon(LinkHealth health)
    {
        EXPECT_EQ(Tray().Icon().pixmap(QSize(32, 32)).toImage(), StatusIcon(health).pixmap(QSize(32, 32)).toImage());
        EXPECT_TRUE(Near(BadgeColour(Tray().Icon()), HealthColour(health)))
            << BadgeColour(Tray().Icon()).name().toStdString() << " for " << HealthName(health);
    }

    QString Broker() const { return QStringLiteral("127.0.0.1:%1").arg(broker.Port()); }

    CTestSettings world;
    CMosquittoBroker broker;
    quint16 tcpPort = 0;
    std::unique_ptr<CDesktopHost> host;
    QByteArray caPath;
    bool hadCaPath = false;
    QStringList messages; // tray notifications, "title: text"
};

// The General list's lines, queued ones included.
QStringList GeneralLines(CMainWindow& window)
{
    window.LinkList(0).Flush();
    QStringList lines;
    for (int row = 0; row < window.LinkList(0).rowCount(); ++row)
        lines.append(window.LinkList(0).Line(row));
    return lines;
}
}

TEST(StatusIcons, TheThreeStatesLookDifferent)
{
    const QImage good = StatusIcon(LinkHealth::Good).pixmap(QSize(16, 16)).toImage();
    const QImage degraded = StatusIcon(LinkHealth::Degraded).pixmap(QSize(16, 16)).toImage();
    const QImage down = StatusIcon(LinkHealth::Down).pixmap(QSize(16, 16)).toImage();
    EXPECT_NE(good, degraded);
    EXPECT_NE(good, down);
    EXPECT_NE(degraded, down);
    EXPECT_NE(good, AppIcon().pixmap(QSize(16, 16)).toImage()) << "the badge shows even at 16 pixels";
    for (const LinkHealth health : {LinkHealth::Good, LinkHealth::Degraded, LinkHealth::Down})
        EXPECT_TRUE(Near(BadgeColour(StatusIcon(health)), HealthColour(health))) << HealthName(health);
}

// All well with the broker and HWN there; down while the broker is away, with
// the address and the error; all well again once the agent has reconnected.
TEST_F(StatusStripTest, FollowsTheBrokerGoingAwayAndComingBack)
{
    CHwnSimulator hwn;
    ASSERT_TRUE(hwn.Start()) << hwn.Output();
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(hwn.CaPath()));
    StartAgent(hwn.ApiUrl());

    ASSERT_TRUE(WaitUntil([&] { return ShowsOverall(LinkHealth::Good); }, 20s))
        << Tray().ToolTip().toStdString() << "\n" << hwn.Output();
    ExpectIcon(LinkHealth::Good);
    EXPECT_TRUE(Strip().Text(LinkStatus::kRobot).startsWith(QStringLiteral("RobotMqtt: connected to ") + Broker() +
                                                            QStringLiteral(" since ")))
        << Strip().Text(LinkStatus::kRobot).toStdString();
    EXPECT_TRUE(Strip().Text(LinkStatus::kRegistration).startsWith(QStringLiteral("HWN registration: confirmed at ")))
        << Strip().Text(LinkStatus::kRegistration).toStdString();
    EXPECT_TRUE(Strip().Text(LinkStatus::kTcp).contains(QRegularExpression(
        QStringLiteral("^HwnTcp: listening on port %1, (0 connections|1 connection) open$").arg(tcpPort))))
        << Strip().Text(LinkStatus::kTcp).toStdString();
    EXPECT_TRUE(Strip().Text(LinkStatus::kHttp)
                    .startsWith(QStringLiteral("HwnHttp: 0/3 calls in flight; no failure; certificate until ")))
        << Strip().Text(LinkStatus::kHttp).toStdString() << " (the simulator's certificate is good for a year)";
    for (std::size_t link = 0; link < LinkStatus::kCount; ++link)
        EXPECT_TRUE(Tray().ToolTip().contains(Strip().Text(link))) << "the hover text names all four";

    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return ShowsOverall(LinkHealth::Down); }, 10s)) << Tray().ToolTip().toStdString();
    ExpectIcon(LinkHealth::Down);
    EXPECT_EQ(Strip().Health(LinkStatus::kRobot), LinkHealth::Down);
    EXPECT_TRUE(Strip().Text(LinkStatus::kRobot).startsWith(QStringLiteral("RobotMqtt: disconnected from ") + Broker()))
        << Strip().Text(LinkStatus::kRobot).toStdString();
    EXPECT_TRUE(Strip().Text(LinkStatus::kRobot).contains(QStringLiteral("; last error ")))
        << Strip().Text(LinkStatus::kRobot).toStdString();
    EXPECT_EQ(Strip().Health(LinkStatus::kRegistration), LinkHealth::Good) << "the other links are unchanged";

    ASSERT_TRUE(broker.Start()) << broker.Output();
    ASSERT_TRUE(WaitUntil([&] { return ShowsOverall(LinkHealth::Good); }, 15s)) << Tray().ToolTip().toStdString();
    ExpectIcon(LinkHealth::Good);
    EXPECT_TRUE(Strip().Text(LinkStatus::kRobot).startsWith(QStringLiteral("RobotMqtt: connected to ")));
}

// HWN unreachable from the start: the robot link works, the registration keeps
// failing and so do the calls: degraded, not all well, and each line says why.
TEST_F(StatusStripTest, HwnAwayFromTheStartIsDegraded)
{
    StartAgent("https://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/api/v1");
    ASSERT_TRUE(WaitUntil([&] { return ShowsOverall(LinkHealth::Degraded) &&
                                       Strip().Text(LinkStatus::kRegistration).contains(QStringLiteral("retrying")); },
                          15s))
        << Tray().ToolTip().toStdString();
    ExpectIcon(LinkHealth::Degraded);
    EXPECT_EQ(Strip().Health(LinkStatus::kRobot), LinkHealth::Good);
    EXPECT_EQ(Strip().Health(LinkStatus::kTcp), LinkHealth::Good);
    EXPECT_EQ(Strip().Health(LinkStatus::kRegistration), LinkHealth::Degraded);
    EXPECT_TRUE(Strip().Text(LinkStatus::kRegistration)
                    .startsWith(QStringLiteral("HWN registration: retrying (attempt 1); last result ")))
        << Strip().Text(LinkStatus::kRegistration).toStdString();
    EXPECT_TRUE(Strip().Text(LinkStatus::kRegistration).contains(QStringLiteral("the call to HWN failed: ")));
    EXPECT_EQ(Strip().Health(LinkStatus::kHttp), LinkHealth::Degraded);
    EXPECT_TRUE(Strip().Text(LinkStatus::kHttp).startsWith(QStringLiteral("HwnHttp: 0/3 calls in flight; last call failed ")))
        << Strip().Text(LinkStatus::kHttp).toStdString();

    // The broker going away as well makes it down: the worst state wins.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return ShowsOverall(LinkHealth::Down); }, 10s)) << Tray().ToolTip().toStdString();
    ExpectIcon(LinkHealth::Down);
}

// The four alerts, raised by the real agent's own doings: each shows in the
// tray and in the General list.
TEST_F(StatusStripTest, AlertsReachTheTrayAndTheGeneralList)
{
    StartAgent("https://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/api/v1",
               1, 0);
    const auto shown = [&](const QString& title) {
        return !messages.filter(title + QStringLiteral(": ")).isEmpty() &&
               !GeneralLines(host->Window()).filter(QStringLiteral("alert : ") + title + QStringLiteral(": ")).isEmpty();
    };

    // HWN is not there: the first registration attempt fails.
    ASSERT_TRUE(WaitUntil([&] { return shown(QStringLiteral("HWN registration failing")); }, 15s))
        << messages.join('\n').toStdString();
    EXPECT_FALSE(messages.filter(QStringLiteral("HWN registration failing: Attempt 1 failed: the call to HWN failed: "))
                     .isEmpty())
        << messages.join('\n').toStdString();

    // HWN calls a patient to a position no pos-to-poi slot knows.
    CHwnTcpPeer hwn;
    ASSERT_TRUE(hwn.Connect(tcpPort));
    ASSERT_TRUE(hwn.SendFrame(R"({"_API_NAME":"RBT_CallPatientForTreatment","PAT_ID":"1","POS_CD":"진료실09"})"));
    ASSERT_TRUE(WaitUntil([&] { return shown(QStringLiteral("Patient call with an unmapped position")); }, 10s))
        << messages.join('\n').toStdString();
    EXPECT_TRUE(messages.contains(QStringLiteral("Patient call with an unmapped position: POS_CD \"진료실09\" has no "
                                                 "pos-to-poi entry; the robot got the code unchanged.")))
        << messages.join('\n').toStdString();

    // The broker goes away for longer than alert-sec.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return shown(QStringLiteral("Robot link lost")); }, 10s))
        << messages.join('\n').toStdString();
    EXPECT_FALSE(messages.filter(QStringLiteral("Robot link lost: No connection to the broker at ") + Broker())
                     .isEmpty());

    // With the broker away and holding off, the next patient call's notice is dropped.
    ASSERT_TRUE(hwn.SendFrame(R"({"_API_NAME":"RBT_CallPatientForTreatment","PAT_ID":"2","POS_CD":"진료실09"})"));
    ASSERT_TRUE(WaitUntil([&] { return shown(QStringLiteral("Robot message dropped")); }, 5s))
        << messages.join('\n').toStdString();
    EXPECT_FALSE(messages.filter(QStringLiteral("Robot message dropped: 1 message for the robot dropped (1 with the "
                                                "broker away and holding off)."))
                     .isEmpty())
        << messages.join('\n').toStdString();

    // The delay is a setting like any other: written back to the file.
    QFile ini(QString::fromStdString(world.IniPath()));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("alert-sec=1"))) << text.toStdString();
}
