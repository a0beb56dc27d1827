/*
 * Exercises CDesktopHost with its real main window, tray icon and agent on a per-test settings
 * file: routing of log lines into link and task lists, menu states, hiding versus quitting, the
 * autostart entry, the test commands, opening the settings file, the log-line popup, the history
 * dialog and tray notices. The fixture replaces the tray check and the quit question with lambdas
 * so tests can steer and count them. Tests that need a real modal box answer it from a zero-delay
 * QTimer, which fires inside the box's own event loop. The lists are filled in batches, so tests
 * call FlushLists before reading them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "core/Version.h"
#include "shell/DesktopHost.h"
#include "shell/LogLineDialog.h"
#include "shell/HistoryDialog.h"
#include "shell/LogListModel.h"
#include "shell/LogView.h"
#include "shell/MainWindow.h"
#include "shell/ProgramMenu.h"
#include "shell/StartupEntry.h"
#include "shell/TrayIcon.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"
#include "tasks/hwn/FireStartServiceHwnHttpTask.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"
#include "tests/shell/UrlRecorder.h"
#include "tests/support/Wait.h"

namespace
{
// Collects each row's text from a list model, top to bottom.
QStringList Lines(const CLogListModel& model)
{
    QStringList lines;
    for (int row = 0; row < model.rowCount(); ++row)
        lines.append(model.Line(row));
    return lines;
}

// Key clicks go to the focus widget, so the window is made active first; processEvents lets the
// activation take effect.
void ActivateWindow(QWidget& window)
{
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    QApplication::processEvents();
}

// Picks the button by its label; if none matches it records a failure without aborting, so the
// caller's checks still run.
void ClickButton(QMessageBox& box, const QString& text)
{
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text)
        {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// Opens a popup as the operator would, so its marks are worked out, and closes it again.
void OpenAndClose(QMenu* menu)
{
    menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    // Closing without picking an item leaves every action untriggered.
    menu->hide();
}
}

class DesktopHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<CDesktopHost>(world.IniPath(), QString());
        // Read on every use, so a test may set trayAvailable to false midway.
        host->SetTrayAvailability([this] { return trayAvailable; });
        // Stands in for the quit question: counts each ask and answers with quitConfirmed.
        host->SetQuitConfirmation([this] {
            ++quitQuestions;
            return quitConfirmed;
        });
        // The tests treat each quitRequested emission as the agent being ended.
        QObject::connect(host.get(), &CDesktopHost::quitRequested, [this] { ++quitRequests; });
        // Started only after the hooks are in place, so nothing runs before they can be observed.
        host->Start();
    }

    void TearDown() override
    {
        // Stopped before being destroyed, so the agent ends while the host is still whole.
        host->Stop();
        host.reset();
    }

    CKemvarAgent& Agent() { return host->Agent(); }
    CMainWindow& Window() { return host->Window(); }

    // Every queued line, now in its list.
    void FlushLists()
    {
        // Four link lists, in tab order General, HwnTcp, HwnHttp, RobotMqtt; each Flush moves
        // queued lines into its model.
        for (int i = 0; i < 4; ++i)
            Window().LinkList(i).Flush();
        for (int i = 0; i < Window().TaskListCount(); ++i)
            Window().TaskList(i).Flush();
    }

    // Declared before host, so the settings file exists when SetUp builds the host and outlives
    // it.
    CTestSettings world;
    bool trayAvailable = true;
    bool quitConfirmed = true;
    int quitQuestions = 0;
    int quitRequests = 0;
    std::unique_ptr<CDesktopHost> host;
};

TEST_F(DesktopHostTest, CaptionAndTabsFollowTheAgent)
{
    EXPECT_EQ(Window().windowTitle(), QStringLiteral("KemvarAgentApp (ver %1)").arg(QStringLiteral(KEMVAR_AGENT_VERSION)));
    // The version in the caption must be three dot-separated numbers.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^KemvarAgentApp \\(ver \\d+\\.\\d+\\.\\d+\\)$"))
                    .match(Window().windowTitle())
                    .hasMatch());
    QStringList linkTabs;
    for (int i = 0; i < Window().LinkTabs().count(); ++i)
        linkTabs.append(Window().LinkTabs().tabText(i));
    EXPECT_EQ(linkTabs, (QStringList{"General", "HwnTcp", "HwnHttp", "RobotMqtt"}));

    // One task tab per agent task, in the same order and with the task's name; the agent has
    // exactly 10.
    ASSERT_EQ(Window().TaskTabs().count(), static_cast<int>(Agent().tasks.size()));
    ASSERT_EQ(Agent().tasks.size(), 10u);
    for (int i = 0; i < Window().TaskTabs().count(); ++i)
        EXPECT_EQ(Window().TaskTabs().tabText(i).toStdString(), Agent().tasks[static_cast<std::size_t>(i)]->name);
    EXPECT_EQ(Window().LinkTabs().currentIndex(), 0);
    EXPECT_EQ(Window().TaskTabs().currentIndex(), 0);
    EXPECT_FALSE(Window().windowIcon().pixmap(32, 32).isNull()) << "the icon comes from the resources";
}

TEST_F(DesktopHostTest, LogLinesGoToTheirLists)
{
    // Lines logged during Start are still queued until flushed.
    FlushLists();
    const QStringList general = Lines(Window().LinkList(0));
    ASSERT_GE(general.size(), 2);
    // The first General line names the settings file in use.
    EXPECT_EQ(general[0], QString::fromStdString("settings : " + world.IniPath()));
    EXPECT_TRUE(general.contains(QStringLiteral("log : Initialize()")));

    struct Case
    {
        const char* category;
        int list;
    };
    // Category names match exactly: wrong case, a trailing blank, an empty or unknown category all
    // end up in General.
    const Case cases[] = {
        {"HwnTcp", 1}, {"HwnHttp", 2}, {"RobotMqtt", 3}, {"", 0}, {"hwntcp", 0}, {"HwnTcp ", 0}, {"task", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.category);
        // The Korean text checks that the UTF-8 round trip through std::string keeps the line
        // intact.
        const QString line = QStringLiteral("probe : [%1] 한글").arg(QString::fromUtf8(c.category));
        host->OnLog(c.category, line.toStdString());
        FlushLists();
        for (int list = 0; list < 4; ++list)
            EXPECT_EQ(Lines(Window().LinkList(list)).contains(line), list == c.list) << "list " << list;
    }

    for (std::size_t i = 0; i < Agent().tasks.size(); ++i)
        host->OnTaskLog(Agent().tasks[i].get(), "probe " + std::to_string(i));
    // A task the agent does not hold has no tab, so its line must appear in no task list.
    CFireStartServiceHwnHttpTask stray(&Agent());
    host->OnTaskLog(&stray, "from a task the agent does not have");
    FlushLists();
    for (int i = 0; i < Window().TaskListCount(); ++i)
    {
        SCOPED_TRACE(i);
        const QStringList lines = Lines(Window().TaskList(i));
        // Every task list holds exactly its own probe line.
        EXPECT_EQ(lines.filter(QStringLiteral("probe ")), QStringList{QStringLiteral("probe %1").arg(i)});
        EXPECT_FALSE(lines.contains(QStringLiteral("from a task the agent does not have")));
    }
}

TEST_F(DesktopHostTest, MenuItemsFollowTaskStatesWhenTheyOpen)
{
    CMainWindow& window = Window();
    struct Case
    {
        const char* reason;
        CKemvarAgentTask* task;
        std::vector<MenuCommand> commands;
        QMenu* menu;
    };
    const Case cases[] = {
        {"treatment positions", Agent().treatmentPosTask, {MenuCommand::FetchPositions}, window.SettingsMenu()},
        {"registration", Agent().startServiceTask, {MenuCommand::TestStartService}, window.TestMenu()},
        {"patient call",
         Agent().callPatientTask,
         {MenuCommand::TestCallPatient1, MenuCommand::TestCallPatient2, MenuCommand::TestCallPatient3},
         window.TestMenu()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ASSERT_NE(c.task, nullptr);
        // State 1 disables the commands and 0 enables them; states are read only when a menu
        // opens, hence OpenAndClose after each change.
        for (const int state : {1, 0})
        {
            c.task->state = state;
            OpenAndClose(c.menu);
            for (const MenuCommand command : c.commands)
                EXPECT_EQ(window.ActionFor(command)->isEnabled(), state == 0) << "state " << state;
        }
    }

    for (const bool connected : {false, true})
    {
        Agent().mqttService.connected = connected;
        OpenAndClose(window.TestMenu());
        // Echo is enabled only while the robot link is connected.
        EXPECT_EQ(window.ActionFor(MenuCommand::TestEcho)->isEnabled(), connected);
    }
    // Restored so the rest of the test runs with the link down.
    Agent().mqttService.connected = false;
    EXPECT_TRUE(window.ActionFor(MenuCommand::OpenSettings)->isEnabled()) << "no rule: always enabled";
}

TEST_F(DesktopHostTest, HidingKeepsTheAgentRunningAndOnlyQuitEndsIt)
{
    CMainWindow& window = Window();
    ASSERT_TRUE(window.isVisible());
    QPushButton* hideButton = window.findChild<QPushButton*>(QStringLiteral("hideButton"));
    ASSERT_NE(hideButton, nullptr);

    struct Case
    {
        const char* reason;
        std::function<void()> act;
    };
    // Three ways of hiding; each must leave the window hidden and the agent running.
    const Case cases[] = {
        {"the 감추기 button", [&] { hideButton->click(); }},
        {"the close box", [&] { window.close(); }},
        {"the Esc key",
         [&] {
             ActivateWindow(window);
             // Esc goes to the focused widget, or to the window when nothing has focus.
             QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // Shown again before each case, since the previous case hid it.
        window.show();
        QApplication::processEvents();
        c.act();
        QApplication::processEvents();
        EXPECT_FALSE(window.isVisible());
        const std::uint64_t ticks = host->TickCount();
        // Three more ticks prove the agent runs on while hidden.
        EXPECT_TRUE(WaitUntil([&] { return host->TickCount() >= ticks + 3; })) << "the agent keeps ticking";
        EXPECT_EQ(quitRequests, 0);
    }

    // Enter, the old dialog default, must not end the agent.
    window.show();
    ActivateWindow(window);
    // Return and Enter go both to the focused widget and straight to the hide button.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
    {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, key);
        QTest::keyClick(window.findChild<QPushButton*>(QStringLiteral("hideButton")), key);
    }
    QApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(quitRequests, 0);

    // "종료" from the tray popup works with the window hidden, once confirmed.
    host->HideWindow();
    host->Tray().Menu().quitAction->trigger();
    // One question from the tray, then one quit request; the window's Quit below asks again and
    // ends it a second time.
    EXPECT_EQ(quitQuestions, 1);
    EXPECT_EQ(quitRequests, 1);
    window.ActionFor(MenuCommand::Quit)->trigger();
    EXPECT_EQ(quitRequests, 2);

    // Declined: the agent runs on.
    quitConfirmed = false;
    window.ActionFor(MenuCommand::Quit)->trigger();
    host->Tray().Menu().quitAction->trigger();
    // Both declined attempts still ask (questions 3 and 4) but request nothing more.
    EXPECT_EQ(quitQuestions, 4);
    EXPECT_EQ(quitRequests, 2);
}

// The real question: "취소" (the default, also Esc and Enter) keeps the agent,
// "종료" ends it.
TEST_F(DesktopHostTest, QuitAsksBeforeEndingTheAgent)
{
    // Uses the host's real question box instead of the counting lambda.
    host->SetQuitConfirmation([this] { return host->AskToQuit(); });
    struct Case
    {
        const char* reason;
        std::function<void(QMessageBox&)> answer;
        bool quits;
    };
    const Case cases[] = {
        {"취소", [](QMessageBox& box) { ClickButton(box, QStringLiteral("취소")); }, false},
        {"Enter takes the default, 취소", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
        {"Esc", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
        {"종료", [](QMessageBox& box) { ClickButton(box, QStringLiteral("종료")); }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const int before = quitRequests;
        QString question;
        // Fires once the box's own event loop runs, so the box is the active modal widget and can
        // be read and answered there.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            question = box->text();
            c.answer(*box);
        });
        // Returns only after the box has been answered.
        Window().ActionFor(MenuCommand::Quit)->trigger();
        EXPECT_EQ(question, QStringLiteral("에이전트를 종료할까요?"));
        EXPECT_EQ(quitRequests - before, c.quits ? 1 : 0);
    }
}

TEST_F(DesktopHostTest, ShowHideCommandAndItsCheckMark)
{
    CProgramMenu& trayMenu = host->Tray().Menu();
    OpenAndClose(&trayMenu);
    // The tray's show/hide item is checked while the window is visible.
    EXPECT_TRUE(trayMenu.toggleWindowAction->isChecked()) << "visible: checked";

    trayMenu.toggleWindowAction->trigger();
    EXPECT_FALSE(Window().isVisible());
    OpenAndClose(&trayMenu);
    EXPECT_FALSE(trayMenu.toggleWindowAction->isChecked()) << "hidden: unchecked";

    // Emitted directly, as the icon does on a double-click.
    emit host->Tray().toggleWindowRequested(); // a double-click on the icon
    EXPECT_TRUE(Window().isVisible());
    // The window's own menu carries no mark: the window is always shown when it is used.
    QAction* barItem = Window().ActionFor(MenuCommand::ToggleWindow);
    OpenAndClose(Window().ProgramMenu());
    EXPECT_FALSE(barItem->isCheckable() || barItem->isChecked());
}

TEST_F(DesktopHostTest, WithoutATrayHidingMinimisesInstead)
{
    trayAvailable = false;
    host->HideWindow();
    // Without a tray HideWindow minimises rather than hides, and says why in the General list.
    EXPECT_TRUE(Window().isVisible());
    EXPECT_TRUE(Window().isMinimized());
    FlushLists();
    EXPECT_FALSE(Lines(Window().LinkList(0)).filter(QStringLiteral("no system tray")).isEmpty());
}

TEST_F(DesktopHostTest, SecondStartShowsTheWindowMinimisedOrHidden)
{
    Window().showMinimized();
    host->ShowAndRaiseWindow();
    // A minimised window is restored as well as shown.
    EXPECT_FALSE(Window().isMinimized());
    EXPECT_TRUE(Window().isVisible());

    host->HideWindow();
    ASSERT_FALSE(Window().isVisible());
    host->ShowAndRaiseWindow();
    EXPECT_TRUE(Window().isVisible()) << "a window hidden in the tray comes back too";
    EXPECT_FALSE(Window().isMinimized());

    // Without a tray "hiding" minimises; a second start brings it back as well.
    trayAvailable = false;
    host->HideWindow();
    ASSERT_TRUE(Window().isMinimized());
    host->ShowAndRaiseWindow();
    EXPECT_TRUE(Window().isVisible());
    EXPECT_FALSE(Window().isMinimized());

    // An open window stays open.
    host->ShowAndRaiseWindow();
    // Calling it on a visible window keeps it visible.
    EXPECT_TRUE(Window().isVisible());
}

TEST_F(DesktopHostTest, StartupCommandTogglesTheAutostartEntry)
{
    const QString application = QCoreApplication::applicationName();
    const QString entry = StartupEntryPath(application);
    // The entry must lie in the test's own config home, so the real autostart directory is never
    // written.
    ASSERT_TRUE(entry.startsWith(world.ConfigHome()));
    QMenu* programMenu = Window().ProgramMenu();
    QAction* startup = Window().ActionFor(MenuCommand::ToggleStartup);

    OpenAndClose(programMenu);
    EXPECT_FALSE(startup->isChecked());

    startup->trigger();
    ASSERT_TRUE(QFileInfo(entry).isFile());
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The entry starts the program by its quoted full path with /startup.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"%1\" /startup\n").arg(QCoreApplication::applicationFilePath())))
        << text.toStdString();
    OpenAndClose(programMenu);
    EXPECT_TRUE(startup->isChecked());
    OpenAndClose(&host->Tray().Menu());
    // The tray menu's startup item shows the same state.
    EXPECT_TRUE(host->Tray().Menu().startupAction->isChecked());

    // A second trigger removes the entry again.
    startup->trigger();
    EXPECT_FALSE(QFileInfo::exists(entry));
    OpenAndClose(programMenu);
    EXPECT_FALSE(startup->isChecked());
}

TEST_F(DesktopHostTest, TestEchoPublishesTheEchoRequest)
{
    std::vector<std::pair<std::string, std::string>> published;
    // Records each publish instead of needing a broker.
    Agent().mqttService.SetPublishObserver(
        [&](const std::string& topic, const std::string& text) { published.emplace_back(topic, text); });
    // Marked connected so Echo is enabled once the menu has opened.
    Agent().mqttService.connected = true;
    OpenAndClose(Window().TestMenu());
    Window().ActionFor(MenuCommand::TestEcho)->trigger();

    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "server/echoMessage");
    Json::Value request;
    ASSERT_TRUE(ParseJson(published[0].second, request));
    EXPECT_EQ(request.getMemberNames(),
              (std::vector<std::string>{"correlationId", "id", "request", "timestamp", "version"}));
    EXPECT_EQ(JsonMemberText(request, "id"), "request/echoMessage");
    // The version is sent as the string "1", not as a number.
    EXPECT_TRUE(request["version"].isString());
    EXPECT_EQ(JsonMemberText(request, "version"), "1");
    EXPECT_EQ(JsonMemberText(request, "correlationId"), "for test");
    EXPECT_EQ(JsonMemberText(request["request"], "message"), "Hello");
    EXPECT_EQ(request["request"].size(), 1u);
    // The timestamp is a local date and time to the second, with no zone.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                    .match(QString::fromStdString(JsonMemberText(request, "timestamp")))
                    .hasMatch());
    Agent().mqttService.connected = false;
}

TEST_F(DesktopHostTest, TestCallsSetThePositionBeforeFiring)
{
    struct Case
    {
        MenuCommand command;
        const char* position;
    };
    const Case cases[] = {
        {MenuCommand::TestCallPatient1, "진료실01"},
        {MenuCommand::TestCallPatient2, "진료실02"},
        {MenuCommand::TestCallPatient3, "진료실03"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        CFireCallPatientForTreatmentHwnHttpTask* task = Agent().callPatientTask;
        // Clears the previous case's values, so each position proves its own command set it.
        task->Reset();
        OpenAndClose(Window().TestMenu());
        Window().ActionFor(c.command)->trigger();
        EXPECT_EQ(task->testPosCode, c.position);
        EXPECT_EQ(task->testPosName, c.position);
    }
}

TEST_F(DesktopHostTest, OpenSettingsOpensTheSettingsFile)
{
    CUrlRecorder recorder;
    // The recorder takes file URLs, so nothing is really opened; unset right after so it does not
    // linger.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "Open");
    Window().ActionFor(MenuCommand::OpenSettings)->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(world.IniPath())));
}

// With no program for the file, the operator learns where it is: a message
// box names the file and its directory (and the General list says so).
TEST_F(DesktopHostTest, OpenSettingsWithoutAProgramSaysWhereTheFileIs)
{
    QStringList asked;
    // An opener that fails, as when no program is registered for the file.
    host->SetFileOpener([&](const QString& path) {
        asked.append(path);
        return false;
    });
    QString text;
    QString detail;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        detail = box->informativeText();
        box->accept();
    });
    Window().ActionFor(MenuCommand::OpenSettings)->trigger();
    const QFileInfo file(QString::fromStdString(world.IniPath()));
    // The opener got the settings path as the host holds it.
    EXPECT_EQ(asked, QStringList{file.filePath()});
    EXPECT_EQ(text, QStringLiteral("설정 파일을 열 프로그램이 없습니다."));
    // The detail names the file on one line and its folder on another.
    EXPECT_TRUE(detail.contains(QStringLiteral("파일: KemvarAgentApp.ini\n"))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("폴더: ") + file.absolutePath() + QStringLiteral("\n")))
        << detail.toStdString();
    FlushLists();
    EXPECT_TRUE(Lines(Window().LinkList(0)).contains(QStringLiteral("settings : no program opened ") + file.filePath()));

    // A program that opens it: no message.
    host->SetFileOpener([](const QString&) { return true; });
    // With a working opener no message box stays open.
    Window().ActionFor(MenuCommand::OpenSettings)->trigger();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A double-click on a link line opens it whole: when and where it was logged,
// the JSON indented by two blanks in a fixed-width font, in a window the
// operator can resize and whose size the next popup keeps (in the settings
// file). A task line opens nothing.
TEST_F(DesktopHostTest, DoubleClickShowsALinkLineButNotATaskLine)
{
    // Tab-indented JSON; the popup must show it indented by two blanks.
    const QString line = QStringLiteral("publish : {\n\t\"message\" : \"안녕하세요\",\n\t\"n\" : 1\n}");
    host->OnLog("RobotMqtt", line.toStdString());
    host->OnTaskLog(Agent().tasks[0].get(), "state: 1");
    FlushLists();
    CLogView& robotView = Window().LinkView(3);
    // The last row is the line just logged.
    const int row = Window().LinkList(3).rowCount() - 1;
    // The heading uses the same time text as the list, so the two can be compared exactly.
    const QString loggedAt = CLogListModel::TimeText(Window().LinkList(3).LoggedAtMs(row));

    struct Seen
    {
        QString title;
        QString heading;
        QString text;
        bool fixedPitch = false;
        bool resizable = false;
        QSize size;
    };
    // Double-clicks the row, reads what the modal popup shows, optionally resizes it, and closes
    // it; it returns after the popup is gone.
    const auto open = [&](QSize resizeTo) {
        Seen seen;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<CLogLineDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            seen.title = dialog->windowTitle();
            seen.heading = dialog->Heading();
            seen.text = dialog->ShownText();
            auto* text = dialog->findChild<QPlainTextEdit*>(QStringLiteral("logLineText"));
            // Counts as fixed only with a fixed-pitch font and no line wrapping.
            seen.fixedPitch = text && QFontInfo(text->font()).fixedPitch() &&
                              text->lineWrapMode() == QPlainTextEdit::NoWrap;
            // Resizable means a size grip and a minimum size that differs from the maximum.
            seen.resizable = dialog->isSizeGripEnabled() && dialog->minimumSize() != dialog->maximumSize();
            seen.size = dialog->size();
            if (resizeTo.isValid())
                dialog->resize(resizeTo);
            dialog->accept();
        });
        emit robotView.doubleClicked(Window().LinkList(3).index(row));
        return seen;
    };

    // The first popup opens at the default size and is then resized to 900 by 300.
    const Seen first = open(QSize(900, 300));
    EXPECT_EQ(first.title, QStringLiteral("KemvarAgentApp"));
    EXPECT_EQ(first.heading, QStringLiteral("RobotMqtt \u00b7 ") + loggedAt);
    EXPECT_EQ(first.text, QStringLiteral("publish : {\n  \"message\" : \"안녕하세요\",\n  \"n\" : 1\n}"));
    EXPECT_TRUE(first.fixedPitch);
    EXPECT_TRUE(first.resizable);
    EXPECT_EQ(first.size, CLogLineDialog::DefaultSize());

    // Opened without resizing, so its size can only come from the previous popup.
    const Seen second = open(QSize());
    EXPECT_EQ(second.size, QSize(900, 300)) << "the popup keeps the size the operator gave the last one";
    QFile ini(QString::fromStdString(world.IniPath()));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString settings = QString::fromUtf8(ini.readAll()); // the test's file is UTF-8, and stays so
    // The settings file keeps CRLF line ends and a [window] section with the popup's size.
    EXPECT_TRUE(settings.contains(QStringLiteral("\r\n[window]\r\n"))) << settings.toStdString();
    EXPECT_TRUE(settings.contains(QStringLiteral("\r\ndetail-width=900\r\n"))) << settings.toStdString();
    EXPECT_TRUE(settings.contains(QStringLiteral("\r\ndetail-height=300\r\n"))) << settings.toStdString();

    CLogView& taskView = Window().TaskView(0);
    emit taskView.doubleClicked(Window().TaskList(0).index(0));
    QApplication::processEvents();
    // A task line opens no popup.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// "메시지 기록" in the 프로그램 menu opens the history dialog on the agent's
// journal: a search by correlation id lists that request's chain, and the
// selected record shows the whole chain with its hops.
TEST_F(DesktopHostTest, HistoryDialogSearchesTheJournalAndShowsTheSelectedChain)
{
    ASSERT_TRUE(Agent().journal.IsOpen());
    // Builds a journal record; all share a payload with a Korean name that the chain view must
    // show.
    const auto record = [](const char* link, const char* direction, const char* kind, const char* name,
                           const char* correlationId, const char* traceId) {
        JournalRecord r;
        r.link = link;
        r.direction = direction;
        r.kind = kind;
        r.name = name;
        r.correlationId = correlationId;
        r.traceId = traceId;
        r.payload = "{\"patNm\":\"사아자\"}";
        return r;
    };
    // The first two records share trace T-77 but only the first carries correlation id c-77; the
    // echo record is on a trace of its own.
    Agent().journal.Record(record("robot", "in", "request", "server/checkPatient", "c-77", "T-77"));
    Agent().journal.Record(record("hwn-http", "out", "request", "RBT_CheckPatient", "", "T-77"));
    Agent().journal.Record(record("robot", "in", "request", "server/echoMessage", "e-1", "T-78"));
    // Waits for the writes, so the searches below see all three records.
    ASSERT_TRUE(Agent().journal.WaitUntilWritten());

    OpenAndClose(Window().ProgramMenu());
    Window().ActionFor(MenuCommand::ShowHistory)->trigger();
    CHistoryDialog* dialog = host->History();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());

    dialog->searchKind->setCurrentIndex(0);
    dialog->searchText->setText(QStringLiteral("c-77"));
    dialog->Search();
    // The c-77 search lists its record and also the HWN call on the same trace, which has no
    // correlation id.
    ASSERT_EQ(dialog->table->rowCount(), 2) << dialog->status->text().toStdString();
    // Column 4 holds the record's name.
    EXPECT_EQ(dialog->table->item(0, 4)->text(), QStringLiteral("server/checkPatient"));
    EXPECT_EQ(dialog->table->item(1, 4)->text(), QStringLiteral("RBT_CheckPatient")) << "the chain comes along";

    // Selecting a row fills the chain view with its whole trace.
    dialog->table->setCurrentCell(1, 0);
    const QString chain = dialog->chain->toPlainText();
    EXPECT_TRUE(chain.contains(QStringLiteral("trace T-77: 2 records"))) << chain.toStdString();
    EXPECT_TRUE(chain.contains(QStringLiteral("사아자"))) << chain.toStdString();

    // The third search kind finds the echo record from the text echoMessage.
    dialog->searchKind->setCurrentIndex(2);
    dialog->searchText->setText(QStringLiteral("echoMessage"));
    dialog->Search();
    EXPECT_EQ(dialog->table->rowCount(), 1);
    dialog->useRange->setChecked(true);
    // A range one to two minutes in the future excludes every record just written.
    dialog->since->setDateTime(QDateTime::currentDateTime().addSecs(60));
    dialog->until->setDateTime(QDateTime::currentDateTime().addSecs(120));
    dialog->Search();
    EXPECT_EQ(dialog->table->rowCount(), 0) << "outside the time range";
}

TEST_F(DesktopHostTest, NoticesGoToTheTrayAndTheHoverTextShowsTheLinks)
{
    host->OnNotice("HWN certificate", "HWN's certificate \"CN = hwn\" expires in 9 days; have it renewed");
    // A notice reaches the tray as "title: text".
    EXPECT_EQ(host->Tray().LastWarning(),
              QStringLiteral("HWN certificate: HWN's certificate \"CN = hwn\" expires in 9 days; have it renewed"));
    // The tick writes the overall state and the links into the hover text.
    ASSERT_TRUE(WaitUntil([&] { return host->Tray().ToolTip().startsWith(QStringLiteral("KemvarAgentApp: ")); }));
    EXPECT_TRUE(host->Tray().ToolTip().contains(QStringLiteral("\nRobotMqtt: "))) << host->Tray().ToolTip().toStdString();
    EXPECT_TRUE(host->Tray().ToolTip().contains(QStringLiteral("HwnTcp: listening"))) << host->Tray().ToolTip().toStdString();
}
