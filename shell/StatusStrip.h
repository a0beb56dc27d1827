#pragma once

#include <array>

#include <QFrame>
#include <QString>

#include "shell/LinkStatus.h"

class QLabel;

// The strip at the top of the main window: the four links, one a line, each
// with a disc of its health's colour and its text (cut with an ellipsis when
// the window is narrow; the whole line is its tooltip).
class CStatusStrip final : public QFrame
{
    Q_OBJECT

public:
    explicit CStatusStrip(QWidget* parent = nullptr);

    // Shows `status`; unchanged lines are left alone.
    void Show(const LinkStatus& status);

    QString Text(std::size_t link) const { return m_texts[link]; }
    LinkHealth Health(std::size_t link) const { return m_health[link]; }
    LinkHealth Worst() const;

private:
    std::array<QLabel*, LinkStatus::kCount> m_dots{};
    std::array<QLabel*, LinkStatus::kCount> m_labels{};
    std::array<QString, LinkStatus::kCount> m_texts;
    std::array<LinkHealth, LinkStatus::kCount> m_health{};
};
