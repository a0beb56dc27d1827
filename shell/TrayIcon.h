#pragma once

#include <functional>

#include <QObject>
#include <QSystemTrayIcon>

#include "shell/LinkStatus.h"
#include "shell/MenuState.h"

class CProgramMenu;

// The icon in the desktop's notification area with the "프로그램" popup.
// It only reports what the operator asked for: a double-click toggles the
// window, the popup's items are the same commands as in the menu bar.
class CTrayIcon final : public QObject
{
    Q_OBJECT

public:
    explicit CTrayIcon(const QIcon& icon, QObject* parent = nullptr);
    ~CTrayIcon() override;

    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    void Show();
    void Hide();
    void SetMenuStateSource(std::function<CMenuState()> source);
    // Sets the hover text; unchanged text is not passed on to the desktop.
    void SetToolTip(const QString& text);
    QString ToolTip() const { return m_icon.toolTip(); }
    // Shows the icon of the agent's overall health (StatusIcon).
    void SetHealth(LinkHealth health);
    LinkHealth Health() const { return m_health; }
    QIcon Icon() const { return m_icon.icon(); }
    // A balloon message from the icon (where the desktop shows them).
    void ShowMessage(const QString& title, const QString& text, bool warning);
    // A warning balloon from the icon (where the desktop shows them).
    void ShowWarning(const QString& title, const QString& text);
    QString LastWarning() const { return m_lastWarning; }
    CProgramMenu& Menu() const { return *m_menu; }

signals:
    void commandRequested(MenuCommand command);
    // Each message passed to the desktop by ShowMessage.
    void messageShown(const QString& title, const QString& text);
    void toggleWindowRequested();

private:
    CProgramMenu* m_menu;
    QSystemTrayIcon m_icon;
    LinkHealth m_health = LinkHealth::Down;
    QString m_lastWarning;
};
