#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QFileInfo>

#include "core/Version.h"
#include "shell/CommandLine.h"
#include "shell/HeadlessHost.h"
#include "shell/SignalQuit.h"

#ifdef KEMVAR_WITH_GUI
#include <QApplication>

#include "shell/AppIcon.h"
#include "shell/DesktopHost.h"
#include "shell/DisplayCheck.h"
#include "shell/SingleInstance.h"
#endif

namespace
{
int RunHeadless(int argc, char** argv, const CommandLine& line)
{
    QCoreApplication app(argc, argv);
    InstallQuitOnSignals();
    CHeadlessHost host(line.SettingsPath(), stdout);
    host.Start();
    const int status = app.exec();
    host.Stop();
    return status;
}

#ifdef KEMVAR_WITH_GUI
const char* const kActivateRequest = "activate";
const char* const kActivatedAnswer = "ok";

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
        return QString();
    });
    host.Start();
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
#ifdef KEMVAR_WITH_GUI
    if (!line.headless)
        return RunDesktop(argc, argv, line);
#else
    if (!line.headless)
        std::fprintf(stderr, "%s: built without the desktop window; running headless\n", KEMVAR_AGENT_APP_NAME);
#endif
    return RunHeadless(argc, argv, line);
}
