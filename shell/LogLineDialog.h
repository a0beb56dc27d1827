#pragma once

#include <cstdint>

#include <QDialog>
#include <QSize>
#include <QString>

class QPlainTextEdit;

// The whole of one log line, opened by a double-click in a link list: when
// and in which list it was logged, and its text with the JSON laid out and
// indented by two blanks a level (IndentLogText), in a fixed-width font and
// without wrapping. The window can be resized; its "OK" closes it, as Esc and
// Enter do.
class CLogLineDialog final : public QDialog
{
    Q_OBJECT

public:
    CLogLineDialog(const QString& list, std::int64_t loggedAtMs, const QString& text, QWidget* parent = nullptr);

    // The text as shown.
    QString ShownText() const;
    // "RobotMqtt · 2026-12-12 09:41:05.118"
    QString Heading() const { return m_heading; }

    // A useful first size when none is remembered.
    static QSize DefaultSize() { return QSize(720, 480); }

private:
    QString m_heading;
    QPlainTextEdit* m_text = nullptr;
};
