#pragma once

#include <functional>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "shell/MenuState.h"

class CLogListModel;
class CLogView;
class CProgramMenu;
class CStatusStrip;
class QAction;
class QCheckBox;
class QMenu;
class QTabWidget;

// The agent's window: link logs in the upper tabs ("General", "HwnTcp",
// "HwnHttp", "RobotMqtt"), one lower tab per task, the menu bar and the
// "감추기" button. It knows nothing of the agent: it shows lines and reports
// what the operator asked for. The close box, Esc and "감추기" only ask to hide
// the window; the Enter key does nothing here, so no stray key press can end
// the agent.
class CMainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit CMainWindow(QWidget* parent = nullptr);
    ~CMainWindow() override;

    void AppendLinkLine(int list, const QString& line);
    // Adds a lower tab titled `name`; returns its index.
    int AddTaskList(const QString& name);
    // Lines for a task without a list are dropped.
    void AppendTaskLine(int task, const QString& line);

    int TaskListCount() const { return static_cast<int>(m_taskViews.size()); }
    CLogView& LinkView(int list) const { return *m_linkViews.at(static_cast<std::size_t>(list)); }
    CLogView& TaskView(int task) const { return *m_taskViews.at(static_cast<std::size_t>(task)); }
    CLogListModel& LinkList(int list) const;
    CLogListModel& TaskList(int task) const;
    QTabWidget& LinkTabs() const { return *m_linkTabs; }
    CStatusStrip& StatusStrip() const { return *m_statusStrip; }
    QTabWidget& TaskTabs() const { return *m_taskTabs; }

    // Hides (or shows again) the MQTT library's packet lines in every list.
    void SetHideLibraryChatter(bool hide);

    // Consulted each time a popup of the menu bar opens.
    void SetMenuStateSource(std::function<CMenuState()> source);
    void ApplyMenuState(const CMenuState& state);
    // The menu bar's action for a command (for the shell's tests and scripts).
    QAction* ActionFor(MenuCommand command) const;
    QMenu* ProgramMenu() const;
    QMenu* SettingsMenu() const { return m_settingsMenu; }
    QMenu* TestMenu() const { return m_testMenu; }

    // From now on the close box closes instead of hiding (the agent is ending).
    void AllowClose() { m_closeAllowed = true; }

signals:
    void hideRequested();
    void commandRequested(MenuCommand command);
    // A line of link list `list` (0 to 3) was double-clicked.
    void linkLineActivated(int list, int row);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenus();
    QAction* AddCommand(QMenu* menu, const char* text, MenuCommand command);

    CStatusStrip* m_statusStrip = nullptr;
    QTabWidget* m_linkTabs = nullptr;
    QTabWidget* m_taskTabs = nullptr;
    std::vector<CLogView*> m_linkViews;
    std::vector<CLogView*> m_taskViews;
    CProgramMenu* m_programMenu = nullptr;
    QMenu* m_settingsMenu = nullptr;
    QMenu* m_testMenu = nullptr;
    QCheckBox* m_hideChatter = nullptr;
    std::vector<std::pair<MenuCommand, QAction*>> m_actions;
    std::function<CMenuState()> m_stateSource;
    bool m_closeAllowed = false;
};
