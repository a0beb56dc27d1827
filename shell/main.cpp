#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QFileInfo>

#include <json/writer.h>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "core/Version.h"
#include "shell/CommandLine.h"
#include "shell/HeadlessHost.h"
#include "shell/MetricsServer.h"
#include "shell/SignalQuit.h"
#include "shell/SingleInstance.h"

#ifdef KEMVAR_WITH_GUI
#include <QApplication>

#include "shell/AppIcon.h"
#include "shell/DesktopHost.h"
#include "shell/DisplayCheck.h"
#endif

namespace
{
const char* const kActivateRequest = "activate";
const char* const kActivatedAnswer = "ok";
const char* const kStatusRequest = "status";
constexpr int kUnhealthyExitStatus = 1;
constexpr int kNoAgentExitStatus = 3;

// The status snapshot on one line: the single-instance channel answers one line.
QString StatusLine(const CKemvarAgent& agent)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return QString::fromStdString(Json::writeString(builder, StatusSnapshot(agent)));
}

// Serves --metrics while the agent runs; logs where, or why not, to the general list.
std::unique_ptr<CMetricsServer> StartMetrics(const CommandLine& line, CKemvarAgent& agent)
{
    if (!line.metrics)
        return nullptr;
    auto server = std::make_unique<CMetricsServer>(agent);
    std::string error;
    if (!server->Listen(line.metricsPort, error))
    {
        agent.Log("", "metrics", error);
        return nullptr;
    }
    agent.Log("", "metrics", "http://127.0.0.1:" + std::to_string(server->Port()) + "/metrics");
    return server;
}

// --status: asks the running agent of this session and prints its picture.
int RunStatus(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString answer;
    QString error;
    if (!CSingleInstance::Ask(QCoreApplication::applicationName(), QString::fromLatin1(kStatusRequest), answer,
                              error, std::chrono::seconds(2)))
    {
        std::fprintf(stderr, "%s: no agent is running in this session (%s)\n", KEMVAR_AGENT_APP_NAME,
                     qPrintable(error));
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
    QCoreApplication app(argc, argv);
    // One agent per user session, headless or not: two agents would fight over
    // the broker's client id and HWN's port.
    CSingleInstance instance(QCoreApplication::applicationName());
    QString error;
    if (!instance.Claim(error))
    {
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error));
        return 1;
    }
    InstallQuitOnSignals();
    CHeadlessHost host(line.SettingsPath(), stdout);
    instance.SetRequestHandler([&host](const QString& request) {
        if (request == QLatin1String(kStatusRequest))
            return StatusLine(host.Agent());
        if (request == QLatin1String(kActivateRequest))
            return QString::fromLatin1(kActivatedAnswer);
        return QString();
    });
    host.Start();
    const auto metrics = StartMetrics(line, host.Agent());
    const int status = app.exec();
    host.Stop();
    return status;
}

#ifdef KEMVAR_WITH_GUI
int RunDesktop(int argc, char** argv, const CommandLine& line)
{
    const std::string missing =
        MissingDisplayReason(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
    if (!missing.empty())
    {
        std::fputs(NoDisplayAdvice(missing).c_str(), stderr);
        return kNoDisplayExitStatus;
    }
    BeginDisplayConnectGuard();
    QApplication app(argc, argv);
    EndDisplayConnectGuard();
    // Closing or hiding the window leaves the agent running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(AppIcon());

    // One agent per user session, keyed by the application name (the
    // executable's name, as for the settings file).
    const QString application = QCoreApplication::applicationName();
    CSingleInstance instance(application);
    QString error;
    if (!instance.Claim(error))
    {
        QString answer;
        QString askError;
        if (CSingleInstance::Ask(application, QString::fromLatin1(kActivateRequest), answer, askError))
        {
            std::printf("%s: already running in this session\n", KEMVAR_AGENT_APP_NAME);
            return 0;
        }
        std::fprintf(stderr, "%s: %s; %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error), qPrintable(askError));
        return 1;
    }
    if (!error.isEmpty())
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error));

    InstallQuitOnSignals();
    const std::string iniPath = line.SettingsPath();
    const QString settingsDirectory =
        line.plain.empty() ? QString() : QFileInfo(QString::fromStdString(iniPath)).absolutePath();
    CDesktopHost host(iniPath, settingsDirectory);
    // exit(), not quit(): a GUI quit first asks every window to close, and the
    // main window answers a close by hiding.
    QObject::connect(&host, &CDesktopHost::quitRequested, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    instance.SetRequestHandler([&host](const QString& request) {
        if (request == QLatin1String(kActivateRequest))
        {
            host.RestoreWindowIfMinimised();
            return QString::fromLatin1(kActivatedAnswer);
        }
        if (request == QLatin1String(kStatusRequest))
            return StatusLine(host.Agent());
        return QString();
    });
    host.Start();
    const auto metrics = StartMetrics(line, host.Agent());
    const int status = app.exec();
    host.Stop();
    return status;
}
#endif
}

int main(int argc, char** argv)
{
    const CommandLine line = CommandLine::Parse(argc, argv);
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
        std::fprintf(stderr, "%s: %s\n\n%s", KEMVAR_AGENT_APP_NAME, line.error.c_str(), UsageText());
        return 2;
    }
    if (line.status)
        return RunStatus(argc, argv);
#ifdef KEMVAR_WITH_GUI
    if (!line.headless)
        return RunDesktop(argc, argv, line);
#else
    if (!line.headless)
        std::fprintf(stderr, "%s: built without the desktop window; running headless\n", KEMVAR_AGENT_APP_NAME);
#endif
    return RunHeadless(argc, argv, line);
}
