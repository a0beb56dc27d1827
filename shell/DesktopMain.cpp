// The desktop module's entry: the agent with its window, tray and dialogs.
// Loaded by the executable only for a windowed start (see DesktopModule.h).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QFileInfo>

#include "core/Version.h"
#include "shell/AppIcon.h"
#include "shell/CommandLine.h"
#include "shell/DesktopHost.h"
#include "shell/DisplayCheck.h"
#include "shell/HostServices.h"
#include "shell/SignalQuit.h"
#include "shell/SingleInstance.h"

extern "C" __attribute__((visibility("default"))) int KemvarRunDesktop(int argc, char** argv,
                                                                        const CommandLine& line)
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

    // One agent per settings file, keyed by the application name (the
    // executable's name, as for the settings file) and the file's path.
    const std::string iniPath = line.SettingsPath();
    const QString instanceKey =
        CSingleInstance::InstanceKey(QCoreApplication::applicationName(), QString::fromStdString(iniPath));
    CSingleInstance instance(instanceKey, QString::fromStdString(iniPath));
    QString error;
    if (!instance.Claim(error))
    {
        QString answer;
        QString askError;
        if (CSingleInstance::Ask(instanceKey, QString::fromLatin1(kActivateRequest), answer, askError))
        {
            if (answer == QLatin1String(kNoWindowAnswer))
                std::printf("%s: already running without a window (--headless) with the settings file %s\n",
                            KEMVAR_AGENT_APP_NAME, iniPath.c_str());
            else
                std::printf("%s: already running with the settings file %s; its window is shown\n",
                            KEMVAR_AGENT_APP_NAME, iniPath.c_str());
            return 0;
        }
        std::fprintf(stderr, "%s: %s; %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error), qPrintable(askError));
        return 1;
    }
    if (!error.isEmpty())
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, qPrintable(error));

    InstallQuitOnSignals();
    const QString settingsDirectory =
        line.plain.empty() ? QString() : QFileInfo(QString::fromStdString(iniPath)).absolutePath();
    CDesktopHost host(iniPath, settingsDirectory);
    // exit(), not quit(): a GUI quit first asks every window to close, and the
    // main window answers a close by hiding.
    QObject::connect(&host, &CDesktopHost::quitRequested, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    AnswerInstanceRequests(instance, host.Agent(), [&host] { host.ShowAndRaiseWindow(); });
    return RunAgentHost(host, line);
}
