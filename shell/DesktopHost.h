#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/KemvarAgentCallback.h"
#include "core/PrivateProfile.h"
#include "shell/AgentTicker.h"
#include "shell/AlertMonitor.h"
#include "shell/LinkStatus.h"
#include "shell/MenuState.h"

class CHistoryDialog;
class CKemvarAgent;
class CMainWindow;
class CTrayIcon;

// Runs the agent with its window and tray icon: the window shows the link and
// task logs, the settings come from the INI file, the ticker ticks the
// agent. Hiding the window changes nothing else; only "종료" ends the agent
// (through quitRequested, which ends the event loop; the caller then Stops),
// once the operator has confirmed it. SIGTERM and the end of the desktop
// session end the event loop directly, without asking.
class CDesktopHost final : public QObject, public CKemvarAgentCallback
{
    Q_OBJECT

public:
    // `settingsDirectory` is the directory this run was given on the command
    // line ("" when the settings file sits beside the executable); the
    // start-at-logon entry passes it on.
    CDesktopHost(std::string iniPath, QString settingsDirectory);
    ~CDesktopHost() override;

    CDesktopHost(const CDesktopHost&) = delete;
    CDesktopHost& operator=(const CDesktopHost&) = delete;

    // Shows the window and the tray icon, opens the links, adds one log tab
    // per task and starts the tick.
    void Start();
    // Stops the tick and shuts the agent down in order; the window closes.
    void Stop();

    // What a second start asks for: the window shows, hidden or minimised as
    // it may be, and comes to the front.
    void ShowAndRaiseWindow();
    void RunCommand(MenuCommand command);
    CMenuState MenuStateNow() const;

    // Hides the window, or minimises it when the desktop has no notification
    // area to bring it back from.
    void HideWindow();
    void ToggleWindow();

    // Works out the links' state and shows it in the status strip, the tray
    // icon and its hover text, then raises the alerts of what happened since
    // the last look (done after every tick).
    void RefreshStatus();
    // The alerts alone: each to the General list, and as a tray notification
    // unless its kind had one within the last minute.
    void CheckAlerts(std::int64_t nowUnixMs);

    // Where the tray availability comes from (the desktop, unless replaced).
    void SetTrayAvailability(std::function<bool()> available) { m_trayAvailable = std::move(available); }
    // What asks the operator whether to end the agent ("종료"): a message box
    // unless replaced; true ends the agent.
    void SetQuitConfirmation(std::function<bool()> confirm) { m_confirmQuit = std::move(confirm); }
    // The message box that asks; true when the operator chose to end the agent.
    bool AskToQuit();
    // What opens the settings file for "INI  파일 열기" (the desktop's opener
    // unless replaced); false when nothing could open it.
    void SetFileOpener(std::function<bool(const QString& path)> open) { m_openFile = std::move(open); }

    CKemvarAgent& Agent() { return *m_agent; }
    CMainWindow& Window() { return *m_window; }
    // The history dialog, once "메시지 기록" opened it; null before.
    CHistoryDialog* History() { return m_history.get(); }
    CTrayIcon& Tray() { return *m_tray; }
    const std::string& SettingsPath() const { return m_profile.Path(); }
    // Ticks run since Start.
    std::uint64_t TickCount() const { return m_ticks; }

    void OnTaskLog(CKemvarAgentTask* task, const std::string& text) override;
    void OnLog(const std::string& category, const std::string& text) override;
    void OnPosList(const std::vector<TreatmentPosition>& positions) override;
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override;
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override;
    void OnNotice(const std::string& title, const std::string& text) override;

signals:
    void quitRequested();

private:
    void ToggleStartup();
    void OpenSettingsFile();
    void PublishTestEcho();
    void FireTestCallPatient(int position);
    void ShowLinkLine(int list, int row);
    void ShowHistory();
    void LogGeneral(const QString& line);

    CPrivateProfile m_profile;
    QString m_settingsDirectory;
    // The window and tray outlive the agent: the agent's last log lines come
    // while it shuts down.
    std::unique_ptr<CMainWindow> m_window;
    std::unique_ptr<CTrayIcon> m_tray;
    std::unique_ptr<CHistoryDialog> m_history;
    std::unique_ptr<CKemvarAgent> m_agent;
    CAgentTicker m_ticker;
    std::function<bool()> m_trayAvailable;
    std::function<bool()> m_confirmQuit;
    std::function<bool(const QString& path)> m_openFile;
    std::uint64_t m_ticks = 0;
    LinkStatus m_status;
    CAlertMonitor m_alerts;
    bool m_running = false;
    bool m_minimiseNoticeShown = false;
};
