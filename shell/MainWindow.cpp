/*
 * Builds the agent's window and turns the operator's input into signals: the hide button, Esc and
 * the close box emit hideRequested, menu items emit commandRequested, and a double-click on a link
 * line emits linkLineActivated. Lines come in through AppendLinkLine and AppendTaskLine, which
 * pass them to the CLogListModel behind each CLogView. The link views are made in the constructor
 * and task views later through AddTaskList. Menu items are recorded in m_actions by command, and
 * their enabled state is pulled from the SetMenuStateSource callback each time a menu-bar popup
 * opens.
 */
#include "shell/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/Version.h"
#include "shell/LogListModel.h"
#include "shell/LogLists.h"
#include "shell/LogView.h"
#include "shell/ProgramMenu.h"
#include "shell/StatusStrip.h"

namespace
{
// Texts with Hangul are kept as UTF-8 and are always read with fromUtf8 where they are shown.
const char* const kHideButtonText = "감추기";
const char* const kHideChatterText = "Hide library chatter";
const char* const kHideChatterTip = "Hides the MQTT library's own lines about the packets it sends and receives "
                                    "(PINGREQ, PINGRESP, PUBLISH, ...)";
const char* const kSettingsMenuTitle = "설정";
const char* const kOpenSettingsText = "INI  파일 열기";
const char* const kFetchPositionsText = "POS 정보 가져오기";
const char* const kTestMenuTitle = "테스트";
const char* const kTestEchoText = "Test EchoMessage";
const char* const kTestStartServiceText = "Test StartService";
const char* const kTestCallPatient1Text = "Test CallPatient - 1";
const char* const kTestCallPatient2Text = "Test CallPatient - 2";
const char* const kTestCallPatient3Text = "Test CallPatient - 3";

constexpr QSize kInitialSize{960, 640};
// The link logs get the larger share of the height, as the task logs are short.
constexpr int kLinkTabsStretch = 3;
// Spare height is split 3 to 2, so with 500 spare pixels the link tabs get about 300 and the task
// tabs about 200.
constexpr int kTaskTabsStretch = 2;
}

CMainWindow::CMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    // Both parts come from compile-time macros, which QStringLiteral needs to be string literals.
    setWindowTitle(QStringLiteral("%1 (ver %2)").arg(QStringLiteral(KEMVAR_AGENT_APP_NAME),
                                                      QStringLiteral(KEMVAR_AGENT_VERSION)));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    // The links' state at a glance, above everything else.
    m_statusStrip = new CStatusStrip(central);
    layout->addWidget(m_statusStrip);

    m_linkTabs = new QTabWidget(central);
    m_linkTabs->setObjectName(QStringLiteral("linkTabs"));
    for (int i = 0; i < kLinkListCount; ++i)
    {
        // Each model is owned by the window while its view sits in the tab widget; i is captured
        // by value, so a double-click reports which link list it came from along with the model
        // row.
        auto* view = new CLogView(new CLogListModel(kLinkListLineLimit, this), m_linkTabs);
        view->setObjectName(QStringLiteral("linkList%1").arg(i));
        connect(view, &QAbstractItemView::doubleClicked, this, [this, i](const QModelIndex& index) {
            if (index.isValid())
                emit linkLineActivated(i, index.row());
        });
        m_linkViews.push_back(view);
        m_linkTabs->addTab(view, QString::fromLatin1(kLinkListNames[i]));
    }
    layout->addWidget(m_linkTabs, kLinkTabsStretch);

    m_taskTabs = new QTabWidget(central);
    m_taskTabs->setObjectName(QStringLiteral("taskTabs"));
    // The lower tabs grow by one per task added, so they can outrun the window's width.
    m_taskTabs->setUsesScrollButtons(true);
    layout->addWidget(m_taskTabs, kTaskTabsStretch);

    auto* buttons = new QHBoxLayout();
    // Off at start, so every line the links log shows.
    m_hideChatter = new QCheckBox(QString::fromUtf8(kHideChatterText), central);
    m_hideChatter->setObjectName(QStringLiteral("hideChatter"));
    m_hideChatter->setToolTip(QString::fromUtf8(kHideChatterTip));
    connect(m_hideChatter, &QCheckBox::toggled, this, &CMainWindow::SetHideLibraryChatter);
    buttons->addWidget(m_hideChatter);
    buttons->addStretch(1);
    auto* hideButton = new QPushButton(QString::fromUtf8(kHideButtonText), central);
    hideButton->setObjectName(QStringLiteral("hideButton"));
    // Not an auto-default button, so the Enter key is not tied to hiding the window.
    hideButton->setAutoDefault(false);
    connect(hideButton, &QPushButton::clicked, this, &CMainWindow::hideRequested);
    buttons->addWidget(hideButton);
    layout->addLayout(buttons);
    setCentralWidget(central);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &CMainWindow::hideRequested);

    BuildMenus();
    resize(kInitialSize);
}

CMainWindow::~CMainWindow() = default;

void CMainWindow::BuildMenus()
{
    m_programMenu = new CProgramMenu(this);
    m_programMenu->setObjectName(QStringLiteral("programMenu"));
    // Only the tray's menu marks whether the window is shown; here it always is.
    m_programMenu->toggleWindowAction->setCheckable(false);
    menuBar()->addMenu(m_programMenu);
    // The program menu's own commands are relayed unchanged, and its four actions are still
    // recorded in m_actions so that ActionFor finds them.
    connect(m_programMenu, &CProgramMenu::commandRequested, this, &CMainWindow::commandRequested);
    m_actions.emplace_back(MenuCommand::ToggleWindow, m_programMenu->toggleWindowAction);
    m_actions.emplace_back(MenuCommand::ToggleStartup, m_programMenu->startupAction);
    m_actions.emplace_back(MenuCommand::ShowHistory, m_programMenu->historyAction);
    m_actions.emplace_back(MenuCommand::Quit, m_programMenu->quitAction);

    m_settingsMenu = menuBar()->addMenu(QString::fromUtf8(kSettingsMenuTitle));
    m_settingsMenu->setObjectName(QStringLiteral("settingsMenu"));
    AddCommand(m_settingsMenu, kOpenSettingsText, MenuCommand::OpenSettings);
    m_settingsMenu->addSeparator();
    AddCommand(m_settingsMenu, kFetchPositionsText, MenuCommand::FetchPositions);

    m_testMenu = menuBar()->addMenu(QString::fromUtf8(kTestMenuTitle));
    m_testMenu->setObjectName(QStringLiteral("testMenu"));
    AddCommand(m_testMenu, kTestEchoText, MenuCommand::TestEcho);
    AddCommand(m_testMenu, kTestStartServiceText, MenuCommand::TestStartService);
    AddCommand(m_testMenu, kTestCallPatient1Text, MenuCommand::TestCallPatient1);
    AddCommand(m_testMenu, kTestCallPatient2Text, MenuCommand::TestCallPatient2);
    AddCommand(m_testMenu, kTestCallPatient3Text, MenuCommand::TestCallPatient3);

    // Just before any of the three popups opens, all three menus are refreshed from the current
    // state; without a source, items keep whatever state was last applied.
    for (QMenu* menu : {static_cast<QMenu*>(m_programMenu), m_settingsMenu, m_testMenu})
        connect(menu, &QMenu::aboutToShow, this, [this] {
            if (m_stateSource)
                ApplyMenuState(m_stateSource());
        });
}

// Adds the item to `menu`, makes it emit commandRequested with `command`, and records the pair for
// ActionFor.
QAction* CMainWindow::AddCommand(QMenu* menu, const char* text, MenuCommand command)
{
    QAction* action = menu->addAction(QString::fromUtf8(text));
    connect(action, &QAction::triggered, this, [this, command] { emit commandRequested(command); });
    m_actions.emplace_back(command, action);
    return action;
}

void CMainWindow::SetMenuStateSource(std::function<CMenuState()> source)
{
    m_stateSource = std::move(source);
}

void CMainWindow::ApplyMenuState(const CMenuState& state)
{
    // The program menu sets its own items, and the three CallPatient tests share one flag. Every
    // command looked up here was registered in BuildMenus, which the constructor runs.
    m_programMenu->ApplyState(state);
    ActionFor(MenuCommand::FetchPositions)->setEnabled(state.fetchPositions);
    ActionFor(MenuCommand::TestEcho)->setEnabled(state.testEcho);
    ActionFor(MenuCommand::TestStartService)->setEnabled(state.testStartService);
    for (MenuCommand command :
         {MenuCommand::TestCallPatient1, MenuCommand::TestCallPatient2, MenuCommand::TestCallPatient3})
        ActionFor(command)->setEnabled(state.testCallPatient);
}

QAction* CMainWindow::ActionFor(MenuCommand command) const
{
    // Linear search in registration order: the first match wins, and an unregistered command gives
    // nullptr.
    for (const auto& [known, action] : m_actions)
        if (known == command)
            return action;
    return nullptr;
}

QMenu* CMainWindow::ProgramMenu() const
{
    return m_programMenu;
}

CLogListModel& CMainWindow::LinkList(int list) const
{
    // LinkView uses vector::at, so an index outside the link lists throws std::out_of_range
    // instead of returning a model.
    return *LinkView(list).LogModel();
}

CLogListModel& CMainWindow::TaskList(int task) const
{
    return *TaskView(task).LogModel();
}

void CMainWindow::AppendLinkLine(int list, const QString& line)
{
    // An out-of-range list does not lose the line: list 7 or -1 falls back to list 0.
    if (list < 0 || list >= static_cast<int>(m_linkViews.size()))
        list = 0;
    m_linkViews[static_cast<std::size_t>(list)]->LogModel()->Append(line);
}

int CMainWindow::AddTaskList(const QString& name)
{
    // A new task list takes the checkbox's current setting, so it filters like the lists made
    // before it. Its object name uses the count before it is added, so the first one is taskList0.
    auto* view = new CLogView(new CLogListModel(kTaskListLineLimit, this), m_taskTabs);
    view->LogModel()->SetHideChatter(m_hideChatter->isChecked());
    view->setObjectName(QStringLiteral("taskList%1").arg(m_taskViews.size()));
    m_taskViews.push_back(view);
    return m_taskTabs->addTab(view, name);
}

void CMainWindow::SetHideLibraryChatter(bool hide)
{
    // When this is called with a value the box doesn't show, setChecked emits toggled, which
    // re-enters this method. The nested call finds the box in step and updates every model, and
    // the loops below then apply the same value again.
    if (m_hideChatter->isChecked() != hide)
        m_hideChatter->setChecked(hide); // comes back here through toggled
    for (CLogView* view : m_linkViews)
        view->LogModel()->SetHideChatter(hide);
    for (CLogView* view : m_taskViews)
        view->LogModel()->SetHideChatter(hide);
}

void CMainWindow::AppendTaskLine(int task, const QString& line)
{
    // Unlike link lines, a line for an unknown task is dropped.
    if (task < 0 || task >= static_cast<int>(m_taskViews.size()))
        return;
    m_taskViews[static_cast<std::size_t>(task)]->LogModel()->Append(line);
}

void CMainWindow::closeEvent(QCloseEvent* event)
{
    // Set by AllowClose once the agent is ending; the close then goes ahead normally.
    if (m_closeAllowed)
    {
        event->accept();
        return;
    }
    // The close box hides, like "감추기": the agent keeps running in the tray.
    event->ignore();
    emit hideRequested();
}
