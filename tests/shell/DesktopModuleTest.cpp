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

TEST(DesktopModule, LookedForBesideTheExecutableThenWhereInstalledRelativeToIt)
{
    struct Case
    {
        const char* executable;
        const char* installed; // relative to the executable's directory
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/usr/bin/KemvarAgentApp", "../lib/x86_64-linux-gnu/kemvar-agent",
         {"/usr/bin/kemvar-desktop.so", "/usr/bin/../lib/x86_64-linux-gnu/kemvar-agent/kemvar-desktop.so"}},
        {"/opt/k/bin/KemvarAgentApp", "../lib/kemvar-agent/",
         {"/opt/k/bin/kemvar-desktop.so", "/opt/k/bin/../lib/kemvar-agent/kemvar-desktop.so"}},
        {"/KemvarAgentApp", "", {"/kemvar-desktop.so"}},
        {"KemvarAgentApp", "", {"./kemvar-desktop.so"}},
        {"", "../lib/kemvar-agent", {}},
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
    EXPECT_TRUE(mapped.contains("libkemvar-core.so")) << "the core is the shared library";

    agent.terminate();
    EXPECT_TRUE(agent.waitForFinished(10000));
    EXPECT_EQ(agent.exitCode(), 0);
}

// The module uses the executable's core library instead of carrying a copy
// of its own, which would bring a second set of every static along.
TEST(DesktopModule, TheModuleUsesTheCoreLibraryInsteadOfACopy)
{
    const auto definedSymbols = [](const char* file) {
        QProcess nm;
        nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), QString::fromLatin1(file)});
        EXPECT_TRUE(nm.waitForFinished(30000));
        return nm.readAllStandardOutput();
    };
    // The agent's Initialize (any signature) and the JSON writer, both with statics of their own.
    const QByteArray coreSymbols[] = {"_ZN12CKemvarAgent10Initialize", "_Z9WriteJsonB5cxx11RKN4Json5ValueE"};
    const QByteArray inCore = definedSymbols(KEMVAR_CORE_LIBRARY);
    const QByteArray inModule = definedSymbols(KEMVAR_DESKTOP_MODULE);
    ASSERT_FALSE(inModule.isEmpty());
    for (const QByteArray& symbol : coreSymbols)
    {
        EXPECT_TRUE(inCore.contains(symbol)) << symbol.toStdString();
        EXPECT_FALSE(inModule.contains(symbol)) << symbol.toStdString();
    }
}

// A windowed start without the module says what is missing and how to run
// anyway, instead of crashing or silently running without a window.
TEST(DesktopModule, WindowedStartWithoutTheModuleExplainsAndFails)
{
    // A copy of the executable with its core library beside it, as in a
    // build tree, but no module.
    CTestSettings world;
    const QString copy = world.Root() + QStringLiteral("/KemvarAgentApp");
    ASSERT_TRUE(QFile::copy(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString core = QStringLiteral(KEMVAR_CORE_LIBRARY);
    ASSERT_TRUE(QFile::copy(core, world.Root() + QStringLiteral("/") + core.section(QLatin1Char('/'), -1)));

    QProcess agent;
    agent.setProcessEnvironment(OffscreenEnvironment());
    agent.start(copy, {});
    ASSERT_TRUE(agent.waitForFinished(10000));
    const std::string error = agent.readAllStandardError().toStdString();
    EXPECT_EQ(agent.exitCode(), 1);
    EXPECT_NE(error.find("desktop window cannot be loaded"), std::string::npos) << error;
    EXPECT_NE(error.find("--headless"), std::string::npos) << error;
}
