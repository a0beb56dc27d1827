/*
 * Checks that only one agent runs per settings file, both by starting the real agent executable as
 * child processes and by using CSingleInstance directly in the test process. CAgentProcess
 * launches the agent under the environment that CTestSettings has just changed, and kills it when
 * it goes out of scope. KeyOf and AnswersActivate derive the instance key from a settings
 * directory and ask whoever holds that key to activate. In each test the first agent must answer
 * before a rival is started, so the rival finds a running agent rather than racing it for the
 * claim.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

#include "shell/SingleInstance.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"
#include "tests/support/Wait.h"

namespace
{
using namespace std::chrono_literals;

// Application name passed both to InstanceKey and to CSingleInstance; the keys it yields begin
// with it followed by a dash.
const QString kApplication = QStringLiteral("KemvarAgentApp");

// The real executable with its window on the offscreen platform. The private
// XDG_RUNTIME_DIR of the test's world is inherited, so only agents of this
// test meet.
class CAgentProcess final
{
public:
    explicit CAgentProcess(const CTestSettings& world)
        : CAgentProcess(world.SettingsDirectory())
    {
    }

    // The switches are taken by value and the settings directory is appended last, so "--headless"
    // comes before the directory on the command line.
    explicit CAgentProcess(const QString& settingsDirectory, QStringList switches = {})
    {
        // The environment is read when the process is built, so it carries the XDG_RUNTIME_DIR,
        // XDG_CONFIG_HOME and HOME that a CTestSettings made earlier has put in place.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), switches << settingsDirectory);
    }

    // Every test declares its CTestSettings before its agents, so this destructor runs first and
    // the child is gone before the temporary directory is removed.
    ~CAgentProcess()
    {
        if (process.state() != QProcess::NotRunning)
        {
            process.kill();
            // Waits at most five seconds, so a test can end without leaving a running child
            // behind.
            process.waitForFinished(5000);
        }
    }

    QProcess process;
};

// The file name matches CTestSettings::IniPath, so this key is the one the agent claims for that
// directory.
QString KeyOf(const QString& settingsDirectory)
{
    return CSingleInstance::InstanceKey(kApplication, settingsDirectory + QStringLiteral("/KemvarAgentApp.ini"));
}

// True only when the call succeeds and the answer is exactly "ok"; a headless agent answers "no
// window", so this returns false for it.
bool AnswersActivate(const QString& settingsDirectory)
{
    QString answer;
    QString error;
    return CSingleInstance::Ask(KeyOf(settingsDirectory), QStringLiteral("activate"), answer, error, 10s) &&
           answer == QStringLiteral("ok");
}

bool AnswersActivate(const CTestSettings& world)
{
    return AnswersActivate(world.SettingsDirectory());
}

// A second settings directory beside the world's, with a copy of its file.
QString SecondSettingsDirectory(const CTestSettings& world)
{
    const QString directory = world.Root() + QStringLiteral("/second");
    QDir().mkpath(directory);
    QFile::copy(QString::fromStdString(world.IniPath()), directory + QStringLiteral("/KemvarAgentApp.ini"));
    return directory;
}
}

TEST(SingleInstance, SecondStartHandsOverAndExits)
{
    CTestSettings world;
    CAgentProcess first(world);
    // waitForStarted only shows that the program was launched; the activate call that follows
    // shows that it has claimed its key and is listening.
    ASSERT_TRUE(first.process.waitForStarted());
    ASSERT_TRUE(AnswersActivate(world)) << "the first agent answers on its session socket";

    CAgentProcess second(world);
    // The second start is expected to hand over and exit on its own within 15 seconds, with status
    // 0 and a notice on standard output.
    ASSERT_TRUE(second.process.waitForFinished(15000)) << "the second start ends by itself";
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_TRUE(second.process.readAllStandardOutput().contains("already running"));

    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_TRUE(AnswersActivate(world)) << "the first agent is still the one";

    // SIGTERM ends the agent in order, with status 0.
    first.process.terminate();
    ASSERT_TRUE(first.process.waitForFinished(15000));
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
}

TEST(SingleInstance, LockOfADeadAgentIsTakenOver)
{
    CTestSettings world;
    {
        // The inner scope destroys this object before the next agent starts.
        CAgentProcess crashed(world);
        ASSERT_TRUE(AnswersActivate(world));
        // kill ends the process without its own cleanup, which is what leaves the stale state
        // behind.
        crashed.process.kill(); // leaves its lock file and socket behind
        ASSERT_TRUE(crashed.process.waitForFinished(5000));
    }

    CAgentProcess next(world);
    ASSERT_TRUE(AnswersActivate(world)) << "the new start became the agent";
    // If waitForFinished times out after one second and returns false, the process is still
    // running.
    EXPECT_FALSE(next.process.waitForFinished(1000)) << "and keeps running";
    EXPECT_EQ(next.process.state(), QProcess::Running);
}

TEST(SingleInstance, AnotherSettingsFileRunsBesideAndEachAnswersOnItsOwnKey)
{
    CTestSettings world;
    const QString secondDirectory = SecondSettingsDirectory(world);
    CAgentProcess first(world);
    ASSERT_TRUE(first.process.waitForStarted());
    ASSERT_TRUE(AnswersActivate(world));
    // This directory holds a copy of the same settings but lies at another path, so it gets
    // another key and its agent can run beside the first.
    CAgentProcess second(secondDirectory);
    ASSERT_TRUE(second.process.waitForStarted());
    ASSERT_TRUE(AnswersActivate(secondDirectory)) << "the agent of the second settings file answers";
    EXPECT_FALSE(second.process.waitForFinished(1000)) << "and keeps running beside the first";
    EXPECT_EQ(first.process.state(), QProcess::Running);

    // A third start with the first file still hands over and ends.
    CAgentProcess third(world);
    ASSERT_TRUE(third.process.waitForFinished(15000));
    EXPECT_EQ(third.process.exitCode(), 0);
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_EQ(second.process.state(), QProcess::Running);
}

TEST(SingleInstance, OneKeyPerSettingsFileWhateverItsPathLooksLike)
{
    CTestSettings world;
    const QString directory = world.SettingsDirectory();
    const QString file = directory + QStringLiteral("/KemvarAgentApp.ini");
    const QString key = CSingleInstance::InstanceKey(kApplication, file);
    EXPECT_TRUE(key.startsWith(QStringLiteral("KemvarAgentApp-"))) << key.toStdString();
    // Whatever the length of the path, the key is the prefix followed by exactly 16 characters.
    EXPECT_EQ(key.size(), QStringLiteral("KemvarAgentApp-").size() + 16);

    // "..", "." and a symbolic link to the directory name the same file.
    EXPECT_EQ(CSingleInstance::InstanceKey(kApplication, directory + QStringLiteral("/../settings/./KemvarAgentApp.ini")),
              key);
    const QString link = world.Root() + QStringLiteral("/link");
    // QFile::link makes a symbolic link; the key must follow it to the same file.
    ASSERT_TRUE(QFile::link(directory, link));
    EXPECT_EQ(CSingleInstance::InstanceKey(kApplication, link + QStringLiteral("/KemvarAgentApp.ini")), key);

    // Another file, another key; a file that does not exist yet has a stable one.
    const QString second = SecondSettingsDirectory(world) + QStringLiteral("/KemvarAgentApp.ini");
    EXPECT_NE(CSingleInstance::InstanceKey(kApplication, second), key);
    // This path does not exist; it must still give the same key on each call, and one different
    // from the existing file's key.
    const QString missing = world.Root() + QStringLiteral("/not-yet/KemvarAgentApp.ini");
    EXPECT_EQ(CSingleInstance::InstanceKey(kApplication, missing), CSingleInstance::InstanceKey(kApplication, missing));
    EXPECT_NE(CSingleInstance::InstanceKey(kApplication, missing), key);
}

// A headless agent holds its settings file too, but has no window to show:
// a windowed start says so instead of claiming to have shown one.
TEST(SingleInstance, SecondStartBesideAHeadlessAgentSaysThereIsNoWindow)
{
    CTestSettings world;
    CAgentProcess headless(world.SettingsDirectory(), {QStringLiteral("--headless")});
    ASSERT_TRUE(headless.process.waitForStarted());
    QString answer;
    QString error;
    // Ask is called directly instead of AnswersActivate because the expected answer here is "no
    // window", not "ok".
    ASSERT_TRUE(CSingleInstance::Ask(KeyOf(world.SettingsDirectory()), QStringLiteral("activate"), answer, error, 10s))
        << error.toStdString();
    EXPECT_EQ(answer, QStringLiteral("no window"));

    CAgentProcess second(world);
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_TRUE(second.process.readAllStandardOutput().startsWith(
        "KemvarAgentApp: already running without a window (--headless) with the settings file "));
    EXPECT_EQ(headless.process.state(), QProcess::Running);
}

// An agent that holds its file but cannot listen on its socket keeps running,
// and says so at once: --status would otherwise call it dead.
TEST(SingleInstance, AnAgentThatCannotListenSaysSoAndKeepsRunning)
{
    CTestSettings world;
    // Making a non-empty directory at the socket's path keeps the agent from creating its socket
    // there.
    const QString socketPath = CSingleInstance::SocketPath(KeyOf(world.SettingsDirectory()));
    ASSERT_TRUE(QDir().mkpath(socketPath + QStringLiteral("/taken"))) << "a directory where the socket goes";
    // Each pass builds its own agent, which is killed at the end of the pass before the next mode
    // starts.
    for (const QStringList& switches : {QStringList{QStringLiteral("--headless")}, QStringList{}})
    {
        SCOPED_TRACE(switches.isEmpty() ? "with its window" : "headless");
        CAgentProcess agent(world.SettingsDirectory(), switches);
        QByteArray errors;
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                // readAllStandardError drains what it returns, so the output is gathered across
                // polls before it is searched.
                errors += agent.process.readAllStandardError();
                return errors.contains("--status and a second start cannot reach this agent");
            },
            15s))
            << errors.toStdString();
        EXPECT_TRUE(errors.contains("KemvarAgentApp: cannot listen on " + socketPath.toUtf8())) << errors.toStdString();
        EXPECT_EQ(agent.process.state(), QProcess::Running);
    }
}

TEST(SingleInstance, OneClaimPerKeyAndLineAnswers)
{
    CTestSettings world;
    // A claim made in the test process; the socket lies under the private XDG_RUNTIME_DIR, so it
    // cannot clash with a real agent.
    CSingleInstance running(kApplication);
    QString error;
    ASSERT_TRUE(running.Claim(error)) << error.toStdString();
    running.SetRequestHandler([](const QString& request) {
        return request == QStringLiteral("status") ? QStringLiteral("running") : QString();
    });

    CSingleInstance later(kApplication);
    // A second claim on the same key fails and gives a reason.
    EXPECT_FALSE(later.Claim(error));
    EXPECT_FALSE(error.isEmpty());

    // The server lives on this thread, so the client here cannot block.
    struct Case
    {
        const char* reason;
        QByteArray request;
        QByteArray answer;
    };
    // The handler returns an empty string for anything but "status", and the server answers that
    // with "error unknown request"; blanks and the CR before the line end are trimmed.
    const Case cases[] = {
        {"a known request", "status\n", "running\n"},
        {"blanks around the request are ignored", "  status \r\n", "running\n"},
        {"an unknown request", "shutdown-everything\n", "error unknown request\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // Each case uses a fresh connection.
        QLocalSocket client;
        client.connectToServer(CSingleInstance::SocketPath(kApplication));
        ASSERT_TRUE(WaitUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
        client.write(c.request);
        QByteArray received;
        // Data may arrive in pieces, so it is gathered until the newline that ends the answer.
        ASSERT_TRUE(WaitUntil([&] {
            received += client.readAll();
            return received.endsWith('\n');
        }));
        EXPECT_EQ(received, c.answer);
    }

    // A peer that never ends its line is dropped once it has sent too much.
    QLocalSocket flooder;
    flooder.connectToServer(CSingleInstance::SocketPath(kApplication));
    ASSERT_TRUE(WaitUntil([&] { return flooder.state() == QLocalSocket::ConnectedState; }));
    // 64 KiB with no newline; the test expects the server to close the connection.
    flooder.write(QByteArray(64 * 1024, 'x'));
    EXPECT_TRUE(WaitUntil([&] { return flooder.state() == QLocalSocket::UnconnectedState; }));
}
