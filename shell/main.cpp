#include <chrono>
#include <cstdio>
#include <string>

#include <QCoreApplication>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "core/Version.h"
#include "shell/CommandLine.h"
#include "shell/DesktopModule.h"
#include "shell/HeadlessHost.h"
#include "shell/HistoryCommand.h"
#include "shell/HostServices.h"
#include "shell/RuntimeDirectory.h"
#include "shell/SignalQuit.h"
#include "shell/SingleInstance.h"

namespace
{
constexpr int kUnhealthyExitStatus = 1;
constexpr int kNoAgentExitStatus = 3;
constexpr int kNoDesktopExitStatus = 1;

// --status [SETTINGS-DIRECTORY]: asks the running agent of that settings file
// (the one a start with the same arguments would use) and prints its picture.
int RunStatus(int argc, char** argv, const CommandLine& line)
{
    QCoreApplication app(argc, argv);
    const QString settingsPath = QString::fromStdString(line.SettingsPath(false));
    QString answer;
    QString error;
    if (!CSingleInstance::Ask(CSingleInstance::InstanceKey(QCoreApplication::applicationName(), settingsPath),
                              QString::fromLatin1(kStatusRequest), answer, error, std::chrono::seconds(2)))
    {
        std::fprintf(stderr, "%s: no agent is running with the settings file %s (%s)\n", KEMVAR_AGENT_APP_NAME,
                     qPrintable(settingsPath), qPrintable(error));
        return kNoAgentExitStatus;
    }
    Json::Value snapshot;
    if (!ParseJson(answer.toStdString(), snapshot) || !snapshot.isObject())
    {
        std::fprintf(stderr, "%s: the running agent gave no status (%s)\n", KEMVAR_AGENT_APP_NAME,
                     qPrintable(answer.left(200)));
        return kNoAgentExitStatus;
    }
    try
    {
        std::printf("settings   %s\n", qPrintable(settingsPath));
        std::fputs(FormatStatusTable(snapshot).c_str(), stdout);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s: unreadable status: %s\n", KEMVAR_AGENT_APP_NAME, e.what());
        return kNoAgentExitStatus;
    }
    return StatusIsHealthy(snapshot) ? 0 : kUnhealthyExitStatus;
}

int RunHeadless(int argc, char** argv, const CommandLine& line)
{
    // Without a window the agent runs on Qt's own poll-based event
    // dispatcher: nothing here needs GLib's main loop, and every wake-up (a
    // robot request, an HWN answer) costs less without its bookkeeping. An
    // operator's own QT_NO_GLIB is left as it is.
    const bool dispatcherChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!dispatcherChosen)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!dispatcherChosen)
        qunsetenv("QT_NO_GLIB");
    // One agent per settings file, headless or not: two agents on one file
    // would fight over the broker's client id and HWN's port. Agents with
    // other settings files (other robots) run beside it.
    const std::string iniPath = line.SettingsPath();
    CSingleInstance instance(
        CSingleInstance::InstanceKey(QCoreApplication::applicationName(), QString::fromStdString(iniPath)),
        QString::fromStdString(iniPath));
    QString error;
    if (!instance.Claim(error))
    {
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error));
        return 1;
    }
    if (!error.isEmpty()) // the only agent on the file, but --status cannot reach it
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error));
    InstallQuitOnSignals();
    CHeadlessHost host(iniPath, stdout, line.logFormat);
    AnswerInstanceRequests(instance, host.Agent(), nullptr);
    return RunAgentHost(host, line);
}

#ifdef KEMVAR_WITH_GUI
// A windowed start: the window lives in the desktop module.
int RunDesktop(int argc, char** argv, const CommandLine& line)
{
    std::string error;
    const DesktopEntry entry = LoadDesktopModule(error);
    if (!entry)
    {
        std::fprintf(stderr,
                     "%s: the desktop window cannot be loaded (%s).\n"
                     "Reinstall the agent, or run it without a window: %s --headless\n",
                     KEMVAR_AGENT_APP_NAME, error.c_str(), KEMVAR_AGENT_APP_NAME);
        return kNoDesktopExitStatus;
    }
    return entry(argc, argv, line);
}
#endif
}

int main(int argc, char** argv)
{
    CommandLine line = CommandLine::Parse(argc, argv);
    if (line.help)
    {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (line.version)
    {
        std::printf("%s %s\n", KEMVAR_AGENT_APP_NAME, KEMVAR_AGENT_VERSION);
        return 0;
    }
    if (!line.error.empty())
    {
        PrintProblem(line.error);
        std::fprintf(stderr, "\n%s", UsageText());
        return 2;
    }
    // Reading the journal needs no runtime directory: none is made for it.
    // (--status, which asks the running agent, goes first when both are given.)
    if (!line.status && (line.history || !line.trace.empty()))
        return RunHistory(argc, argv, line);
    // Before anything asks Qt where the runtime directory is.
    line.runtimeWhere = PrepareRuntimeDirectory().where;
    if (line.status)
        return RunStatus(argc, argv, line);
#ifdef KEMVAR_WITH_GUI
    if (!line.headless)
        return RunDesktop(argc, argv, line);
#else
    if (!line.headless)
        std::fprintf(stderr, "%s: built without the desktop window; running headless\n", KEMVAR_AGENT_APP_NAME);
#endif
    return RunHeadless(argc, argv, line);
}
