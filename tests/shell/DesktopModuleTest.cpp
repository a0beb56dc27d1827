#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include "shell/DesktopModule.h"
#include "tests/shell/TestSettings.h"
#include "tests/support/Wait.h"

namespace
{
using namespace std::chrono_literals;

QProcessEnvironment OffscreenEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}
}

TEST(DesktopModule, LookedForBesideTheExecutableThenWhereInstalled)
{
    struct Case
    {
        const char* executable;
        const char* installed;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/opt/k/bin/KemvarAgentApp", "/usr/lib/x86_64-linux-gnu/kemvar-agent",
         {"/opt/k/bin/kemvar-desktop.so", "/usr/lib/x86_64-linux-gnu/kemvar-agent/kemvar-desktop.so"}},
        {"/usr/lib/k/KemvarAgentApp", "/usr/lib/k", {"/usr/lib/k/kemvar-desktop.so"}},
        {"/usr/lib/k/KemvarAgentApp", "/usr/lib/k/", {"/usr/lib/k/kemvar-desktop.so"}},
        {"/KemvarAgentApp", "", {"/kemvar-desktop.so"}},
        {"KemvarAgentApp", "", {"./kemvar-desktop.so"}},
        {"", "/usr/lib/k", {"/usr/lib/k/kemvar-desktop.so"}},
        {"", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopModuleCandidates(c.executable, c.installed), c.expected)
            << c.executable << " | " << c.installed;
}

// The window's libraries stay out of a headless agent: that is what keeps its
// resident memory small.
TEST(DesktopModule, HeadlessAgentMapsNoGuiLibrary)
{
    CTestSettings world;
    QProcess agent;
    agent.setProcessEnvironment(OffscreenEnvironment());
    agent.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {QStringLiteral("--headless"), world.SettingsDirectory()});
    ASSERT_TRUE(agent.waitForStarted(5000));
    QByteArray output;
    ASSERT_TRUE(WaitUntil([&] {
        output += agent.readAllStandardOutput();
        return output.contains("Initialize()");
    }, 10s)) << output.toStdString();

    QFile maps(QStringLiteral("/proc/%1/maps").arg(agent.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_FALSE(mapped.contains("libQt6Widgets")) << "headless agent maps QtWidgets";
    EXPECT_FALSE(mapped.contains("libQt6Gui")) << "headless agent maps QtGui";
    EXPECT_FALSE(mapped.contains("kemvar-desktop.so"));

    agent.terminate();
    EXPECT_TRUE(agent.waitForFinished(10000));
    EXPECT_EQ(agent.exitCode(), 0);
}

// A windowed start without the module says what is missing and how to run
// anyway, instead of crashing or silently running without a window.
TEST(DesktopModule, WindowedStartWithoutTheModuleExplainsAndFails)
{
    const QString installed = QStringLiteral(KEMVAR_DESKTOP_MODULE_DIR "/") + QString::fromLatin1(kDesktopModuleFile);
    if (QFile::exists(installed))
        GTEST_SKIP() << "a module is installed on this machine; a copy of the executable would find it";
    CTestSettings world;
    const QString copy = world.Root() + QStringLiteral("/KemvarAgentApp");
    ASSERT_TRUE(QFile::copy(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcess agent;
    agent.setProcessEnvironment(OffscreenEnvironment());
    agent.start(copy, {});
    ASSERT_TRUE(agent.waitForFinished(10000));
    const std::string error = agent.readAllStandardError().toStdString();
    EXPECT_EQ(agent.exitCode(), 1);
    EXPECT_NE(error.find("desktop window cannot be loaded"), std::string::npos) << error;
    EXPECT_NE(error.find("--headless"), std::string::npos) << error;
}
