/*
 * Wraps a system tray icon that owns its own program popup. Menu commands are passed on as
 * commandRequested, and a double-click becomes toggleWindowRequested. The tooltip and health
 * setters skip calls that would change nothing. Each balloon is shown for a fixed time and echoed
 * through messageShown.
 */
#include "shell/TrayIcon.h"

#include "shell/AppIcon.h"
#include "shell/ProgramMenu.h"

namespace
{
constexpr int kMessageShownMs = 10000;
}

CTrayIcon::CTrayIcon(const QIcon& icon, QObject* parent)
    : QObject(parent)
    , m_menu(new CProgramMenu())
    , m_icon(icon)
{
    m_icon.setContextMenu(m_menu);
    connect(m_menu, &CProgramMenu::commandRequested, this, &CTrayIcon::commandRequested);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a double-click toggles; a single click or a context click is left to the desktop
        // and the popup.
        if (reason == QSystemTrayIcon::DoubleClick)
            emit toggleWindowRequested();
    });
}

CTrayIcon::~CTrayIcon()
{
    m_icon.hide();
    // A context menu has no parent widget and the tray icon does not own it.
    m_icon.setContextMenu(nullptr);
    delete m_menu;
}

void CTrayIcon::Show()
{
    m_icon.show();
}

void CTrayIcon::Hide()
{
    m_icon.hide();
}

void CTrayIcon::SetToolTip(const QString& text)
{
    if (m_icon.toolTip() != text)
        m_icon.setToolTip(text);
}

void CTrayIcon::SetHealth(LinkHealth health)
{
    // m_health starts as Down, so the null-icon test lets the first call set an icon even for Down
    // when the constructor's icon was null.
    if (health == m_health && !m_icon.icon().isNull())
        return;
    m_health = health;
    m_icon.setIcon(StatusIcon(health));
}

void CTrayIcon::ShowMessage(const QString& title, const QString& text, bool warning)
{
    // Information or warning balloon, shown for 10 seconds where the desktop honours the time.
    m_icon.showMessage(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                       kMessageShownMs);
    emit messageShown(title, text);
}

void CTrayIcon::ShowWarning(const QString& title, const QString& text)
{
    // Kept as "title: text" for LastWarning; unlike ShowMessage, this balloon is always a warning
    // and stays three times as long.
    m_lastWarning = title + QStringLiteral(": ") + text;
    constexpr int kShownMs = 30000;
    m_icon.showMessage(title, text, QSystemTrayIcon::Warning, kShownMs);
    emit messageShown(title, text);
}

void CTrayIcon::SetMenuStateSource(std::function<CMenuState()> source)
{
    // The popup reads this source each time it is about to open, so the marks follow the current
    // state.
    m_menu->SetStateSource(std::move(source));
}
