#include "shell/DesktopHost.h"

#include <algorithm>
#include <chrono>

#include <json/value.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "core/SettingsLocation.h"
#include "core/Version.h"
#include "robot/RobotMessage.h"
#include "shell/AppIcon.h"
#include "shell/HistoryDialog.h"
#include "shell/HostServices.h"
#include "shell/LogLineDialog.h"
#include "shell/LogListModel.h"
#include "shell/LogLists.h"
#include "shell/MainWindow.h"
#include "shell/PosListDialog.h"
#include "shell/StatusStrip.h"
#include "shell/StartupEntry.h"
#include "shell/TrayIcon.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"

namespace
{

const char* const kTestEchoTopic = "server/echoMessage";
// The test calls use the same text as position code and position name.
const char* const kTestPositions[] = {"진료실01", "진료실02", "진료실03"};

// How long the robot link may be down before the window alerts the operator;
// beside "reconnect-sec", read whenever the link is down (and once at start,
// so that the settings file lists it).
const char* const kAlertSection = "RobotMqttService";
const char* const kAlertSecKey = "alert-sec";
constexpr int kAlertSecDefault = 10;

// The size of the detail popup of a log line, remembered between popups and runs.
const char* const kWindowSection = "window";
const char* const kDetailWidthKey = "detail-width";
const char* const kDetailHeightKey = "detail-height";
constexpr QSize kDetailMinimumSize{240, 160};

const char* const kNoOpenerText = "설정 파일을 열 프로그램이 없습니다.";
const char* const kNoOpenerDetail = "파일: %1\n폴더: %2\n\n텍스트 편집기로 이 파일을 직접 여세요.";

const char* const kQuitQuestion = "에이전트를 종료할까요?";
const char* const kQuitDetail = "종료하면 로봇과 HWN의 연결이 모두 끊기고, 다시 시작할 때까지 로봇의 요청과 "
                                "환자 호출이 처리되지 않습니다.";
const char* const kQuitYes = "종료";
const char* const kQuitNo = "취소";
}

CDesktopHost::CDesktopHost(std::string iniPath, QString settingsDirectory)
    : m_settingsDirectory(std::move(settingsDirectory))
    , m_window(std::make_unique<CMainWindow>())
    , m_tray(std::make_unique<CTrayIcon>(StatusIcon(LinkHealth::Down)))
    , m_agent(std::make_unique<CKemvarAgent>(this))
    , m_ticker(
          [this] {
              ++m_ticks;
              m_agent->Tick();
              RefreshStatus();
          },
          [this] { return m_agent->WaitsOnClock(); })
    , m_trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
    , m_confirmQuit([this] { return AskToQuit(); })
    , m_openFile([](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); })
{
    m_profile.SetPath(std::move(iniPath));
    m_window->setWindowIcon(AppIcon());

    const auto menuState = [this] { return MenuStateNow(); };
    m_window->SetMenuStateSource(menuState);
    m_tray->SetMenuStateSource(menuState);
    connect(m_window.get(), &CMainWindow::commandRequested, this, &CDesktopHost::RunCommand);
    connect(m_tray.get(), &CTrayIcon::commandRequested, this, &CDesktopHost::RunCommand);
    connect(m_window.get(), &CMainWindow::hideRequested, this, &CDesktopHost::HideWindow);
    connect(m_tray.get(), &CTrayIcon::toggleWindowRequested, this, &CDesktopHost::ToggleWindow);
    connect(m_window.get(), &CMainWindow::linkLineActivated, this, &CDesktopHost::ShowLinkLine);
}

CDesktopHost::~CDesktopHost()
{
    Stop();
    // The agent goes first: anything it still logs finds the window alive.
    m_agent.reset();
}

void CDesktopHost::Start()
{
    // The window exists before the agent starts, so the links' first lines show.
    m_window->show();
    m_tray->Show();
    std::string journalPath;
    FilesAtStart(m_profile, journalPath, [this](const std::string& line) { LogGeneral(QString::fromStdString(line)); });
    m_agent->Initialize(journalPath);
    // Task lists come after Initialize, from the agent's task list and in its order.
    for (const auto& task : m_agent->tasks)
        m_window->AddTaskList(QString::fromStdString(task->name));
    m_running = true;
    ReadProfileInt(kAlertSection, kAlertSecKey, kAlertSecDefault);
    RefreshStatus();
    m_ticker.Start();
}

void CDesktopHost::Stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_ticker.Stop();
    m_agent->Shutdown();
    m_tray->Hide();
    m_window->AllowClose();
    m_window->close();
}

void CDesktopHost::ShowAndRaiseWindow()
{
    // showNormal brings back a minimised window and maps a hidden one alike.
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool CDesktopHost::AskToQuit()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral(KEMVAR_AGENT_APP_NAME), QString::fromUtf8(kQuitQuestion),
                    QMessageBox::NoButton, m_window->isVisible() ? m_window.get() : nullptr);
    box.setInformativeText(QString::fromUtf8(kQuitDetail));
    QPushButton* quit = box.addButton(QString::fromUtf8(kQuitYes), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QString::fromUtf8(kQuitNo), QMessageBox::RejectRole);
    // Enter or a stray click keeps the agent running.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.setObjectName(QStringLiteral("quitConfirmation"));
    box.exec();
    return box.clickedButton() == quit;
}

void CDesktopHost::HideWindow()
{
    if (m_trayAvailable())
    {
        m_window->hide();
        return;
    }
    // Without a notification area a hidden window could never be brought back.
    if (!m_minimiseNoticeShown)
    {
        m_minimiseNoticeShown = true;
        LogGeneral(QStringLiteral("window : no system tray on this desktop; minimised instead of hidden"));
    }
    m_window->showMinimized();
}

void CDesktopHost::ToggleWindow()
{
    if (m_window->isVisible())
    {
        HideWindow();
        return;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void CDesktopHost::RefreshStatus()
{
    const std::int64_t now = CAgentStats::NowUnixMs();
    CheckAlerts(now);
    LinkStatus status = ComputeLinkStatus(*m_agent, now);
    if (status == m_status)
        return;
    m_status = std::move(status);
    m_window->StatusStrip().Show(m_status);
    m_tray->SetHealth(m_status.Worst());
    m_tray->SetToolTip(QString::fromStdString(LinkStatusToolTip(m_status)));
}

void CDesktopHost::CheckAlerts(std::int64_t nowUnixMs)
{
    // Only a link that is down needs the delay; read then, so an edit applies at once.
    const int alertSec = m_agent->stats.mqtt.connected
                             ? kAlertSecDefault
                             : std::max(0, ReadProfileInt(kAlertSection, kAlertSecKey, kAlertSecDefault));
    for (const Alert& alert : m_alerts.Check(*m_agent, nowUnixMs, alertSec))
    {
        LogGeneral(QString::fromStdString(alert.LogLine()));
        if (alert.notify)
            m_tray->ShowMessage(QString::fromStdString(alert.title), QString::fromStdString(alert.text),
                                alert.kind != AlertKind::RobotLinkBack);
    }
}

CMenuState CDesktopHost::MenuStateNow() const
{
    return ComputeMenuState(*m_agent, m_window->isVisible(),
                            IsStartupRegistered(QCoreApplication::applicationName()));
}

void CDesktopHost::RunCommand(MenuCommand command)
{
    // What a command sets off (a test call to HWN, say) is one chain in the journal.
    CJournal::CTraceScope trace(m_agent->journal, m_agent->journal.NewTraceId());
    switch (command)
    {
    case MenuCommand::ToggleWindow:
        ToggleWindow();
        break;
    case MenuCommand::ToggleStartup:
        ToggleStartup();
        break;
    case MenuCommand::ShowHistory:
        ShowHistory();
        break;
    case MenuCommand::Quit:
        if (!m_confirmQuit || m_confirmQuit())
            emit quitRequested();
        break;
    case MenuCommand::OpenSettings:
        OpenSettingsFile();
        break;
    case MenuCommand::FetchPositions:
        if (m_agent->treatmentPosTask)
            m_agent->treatmentPosTask->Fire();
        break;
    case MenuCommand::TestEcho:
        PublishTestEcho();
        break;
    case MenuCommand::TestStartService:
        if (m_agent->startServiceTask)
            m_agent->startServiceTask->Fire();
        break;
    case MenuCommand::TestCallPatient1:
        FireTestCallPatient(0);
        break;
    case MenuCommand::TestCallPatient2:
        FireTestCallPatient(1);
        break;
    case MenuCommand::TestCallPatient3:
        FireTestCallPatient(2);
        break;
    }
}

void CDesktopHost::ShowHistory()
{
    // One dialog, kept: reopening it keeps the operator's last search.
    if (!m_history)
    {
        const bool open = m_agent->journal.IsOpen();
        m_history = std::make_unique<CHistoryDialog>(
            open ? m_agent->journal.Path() : JournalFileFor(m_profile.Path()),
            open ? QString() : QStringLiteral("the journal is off: [Journal] enabled=0 in the settings"),
            m_window.get());
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

void CDesktopHost::ToggleStartup()
{
    const QString application = QCoreApplication::applicationName();
    if (IsStartupRegistered(application))
        UnregisterStartup(application);
    else
        RegisterStartup(application, QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath(),
                        m_settingsDirectory);
}

void CDesktopHost::OpenSettingsFile()
{
    // Reading every pos-to-poi slot writes the missing ones back, so the file
    // the operator opens shows all 99 of them.
    m_agent->PosToPoi("");
    const QString path = QString::fromStdString(m_profile.Path());
    if (m_openFile(path))
        return;
    LogGeneral(QStringLiteral("settings : no program opened ") + path);
    // Say where the file is, so the operator can open it some other way.
    const QFileInfo file(path);
    QMessageBox box(QMessageBox::Information, QStringLiteral(KEMVAR_AGENT_APP_NAME), QString::fromUtf8(kNoOpenerText),
                    QMessageBox::Ok, m_window->isVisible() ? m_window.get() : nullptr);
    box.setObjectName(QStringLiteral("noOpenerMessage"));
    box.setInformativeText(QString::fromUtf8(kNoOpenerDetail)
                               .arg(file.fileName(), QDir::toNativeSeparators(file.absolutePath())));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

void CDesktopHost::PublishTestEcho()
{
    // The broker hands the request back to us on "server/#" and the echo task answers it.
    m_agent->mqttService.Publish(kTestEchoTopic, BuildTestEchoRequest());
}

void CDesktopHost::FireTestCallPatient(int position)
{
    CFireCallPatientForTreatmentHwnHttpTask* task = m_agent->callPatientTask;
    if (!task)
        return;
    task->testPosCode = kTestPositions[position];
    task->testPosName = kTestPositions[position];
    task->Fire();
}

void CDesktopHost::ShowLinkLine(int list, int row)
{
    const CLogListModel& model = m_window->LinkList(list);
    if (row < 0 || row >= model.rowCount())
        return;
    CLogLineDialog dialog(QString::fromLatin1(kLinkListNames[list]), model.LoggedAtMs(row), model.Line(row),
                          m_window.get());
    // The size the operator gave the last one, kept in the settings file.
    const QSize remembered(ReadProfileInt(kWindowSection, kDetailWidthKey, CLogLineDialog::DefaultSize().width()),
                           ReadProfileInt(kWindowSection, kDetailHeightKey, CLogLineDialog::DefaultSize().height()));
    dialog.resize(remembered.expandedTo(kDetailMinimumSize));
    dialog.exec();
    if (dialog.size() != remembered)
    {
        m_profile.WriteInt(kWindowSection, kDetailWidthKey, dialog.width());
        m_profile.WriteInt(kWindowSection, kDetailHeightKey, dialog.height());
    }
}

void CDesktopHost::LogGeneral(const QString& line)
{
    m_window->AppendLinkLine(0, line);
}

void CDesktopHost::OnTaskLog(CKemvarAgentTask* task, const std::string& text)
{
    if (!m_agent)
        return; // the agent is being destroyed
    const auto& tasks = m_agent->tasks;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (tasks[i].get() == task)
        {
            // Lines from before the task's list exists (during Initialize) are dropped.
            m_window->AppendTaskLine(static_cast<int>(i), QString::fromStdString(text));
            return;
        }
}

void CDesktopHost::OnLog(const std::string& category, const std::string& text)
{
    m_window->AppendLinkLine(LinkListForCategory(category), QString::fromStdString(text));
}

void CDesktopHost::OnPosList(const std::vector<TreatmentPosition>& positions)
{
    // The settings are read once for the whole list: HWN may send thousands of positions.
    const std::vector<std::string> slotValues = m_agent->PosToPoiSlots();
    QList<PosListRow> rows;
    for (const TreatmentPosition& position : positions)
    {
        bool mapped = false;
        const std::string point = PosToPoi(slotValues, position.code, mapped);
        rows.append({QString::fromStdString(position.code), QString::fromStdString(position.name),
                     mapped ? QString::fromStdString(point) : QString(), mapped});
    }
    // The empty slots, where the lines for unmapped codes can go.
    std::vector<int> freeSlots;
    for (std::size_t i = 0; i < slotValues.size(); ++i)
        if (slotValues[i].empty())
            freeSlots.push_back(static_cast<int>(i) + 1);
    CPosListDialog dialog(rows, std::move(freeSlots), m_window.get());
    dialog.exec();
}

std::string CDesktopHost::ReadProfileString(const std::string& section, const std::string& key,
                                            const std::string& defaultValue)
{
    return m_profile.ReadWriteString(section, key, defaultValue);
}

int CDesktopHost::ReadProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    return m_profile.ReadWriteInt(section, key, defaultValue);
}

void CDesktopHost::OnNotice(const std::string& title, const std::string& text)
{
    m_tray->ShowWarning(QString::fromStdString(title), QString::fromStdString(text));
}
