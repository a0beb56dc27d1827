/*
 * Builds the program popup: two checkable items (window shown, start at logon), then the history
 * item and quit, in separated groups. Each item's trigger becomes one commandRequested signal
 * carrying its MenuCommand. Just before the popup opens, the marks are reset from the state
 * source, if one was set.
 */
#include "shell/ProgramMenu.h"

#include <QAction>

namespace
{
const char* const kProgramMenuTitle = "프로그램";
const char* const kToggleWindowText = "보이기 / 감추기";
const char* const kStartupText = "시작 프로그램 사용";
const char* const kHistoryText = "메시지 기록";
const char* const kQuitText = "종료";
}

CProgramMenu::CProgramMenu(QWidget* parent)
    : QMenu(QString::fromUtf8(kProgramMenuTitle), parent)
{
    toggleWindowAction = addAction(QString::fromUtf8(kToggleWindowText));
    toggleWindowAction->setCheckable(true);
    addSeparator();
    startupAction = addAction(QString::fromUtf8(kStartupText));
    startupAction->setCheckable(true);
    historyAction = addAction(QString::fromUtf8(kHistoryText));
    addSeparator();
    quitAction = addAction(QString::fromUtf8(kQuitText));

    // A checkable action flips its own mark when chosen; the next opening sets
    // it from the real state again, so the command decides, not the click.
    connect(toggleWindowAction, &QAction::triggered, this, [this] { emit commandRequested(MenuCommand::ToggleWindow); });
    connect(startupAction, &QAction::triggered, this, [this] { emit commandRequested(MenuCommand::ToggleStartup); });
    connect(historyAction, &QAction::triggered, this, [this] { emit commandRequested(MenuCommand::ShowHistory); });
    connect(quitAction, &QAction::triggered, this, [this] { emit commandRequested(MenuCommand::Quit); });
    connect(this, &QMenu::aboutToShow, this, [this] {
        // Without a state source the marks keep whatever the last click or ApplyState left, so a
        // caller must set one for them to follow the real state.
        if (m_stateSource)
            ApplyState(m_stateSource());
    });
}

// Only the two checkable items carry a mark; the history and quit items have no state to show.
void CProgramMenu::ApplyState(const CMenuState& state)
{
    toggleWindowAction->setChecked(state.windowVisible);
    startupAction->setChecked(state.startupRegistered);
}
