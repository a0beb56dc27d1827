#pragma once

#include <functional>

#include <QMenu>

#include "shell/MenuState.h"

class QAction;

// The "프로그램" popup: show or hide the window, start at logon, the message
// history, end the agent. The window's menu bar and the tray icon each have one; both refresh
// their marks from the same state source when they open.
class CProgramMenu final : public QMenu
{
    Q_OBJECT

public:
    explicit CProgramMenu(QWidget* parent = nullptr);

    void SetStateSource(std::function<CMenuState()> source) { m_stateSource = std::move(source); }
    void ApplyState(const CMenuState& state);

    QAction* toggleWindowAction = nullptr;
    QAction* startupAction = nullptr;
    QAction* historyAction = nullptr;
    QAction* quitAction = nullptr;

signals:
    void commandRequested(MenuCommand command);

private:
    std::function<CMenuState()> m_stateSource;
};
