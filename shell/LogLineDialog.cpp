/*
 * Builds the detail window for one log line: a selectable heading with the list name and local
 * time, a read-only, unwrapped fixed-width text box holding the text as IndentLogText lays it out,
 * and an OK button wired to accept. ShownText reads back what the box holds.
 */
#include "shell/LogLineDialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "core/Version.h"
#include "shell/LogListModel.h"
#include "shell/LogText.h"

namespace
{
// Tabs that are left (inside text that is not laid out) are as wide as one
// level of indentation.
constexpr int kTabBlanks = 2;
}

CLogLineDialog::CLogLineDialog(const QString& list, std::int64_t loggedAtMs, const QString& text, QWidget* parent)
    : QDialog(parent)
    , m_heading(list + QStringLiteral(" \u00b7 ") + CLogListModel::TimeText(loggedAtMs))
{
    setObjectName(QStringLiteral("logLineDialog"));
    setWindowTitle(QStringLiteral(KEMVAR_AGENT_APP_NAME));
    setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel(m_heading, this);
    heading->setObjectName(QStringLiteral("logLineHeading"));
    heading->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(heading);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("logLineText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_text->setFont(fixed);
    // A tab stop is two blanks of the fixed font wide, so tabs in text that IndentLogText hands
    // back unchanged line up with its two-blank indentation levels.
    m_text->setTabStopDistance(QFontMetricsF(fixed).horizontalAdvance(QString(kTabBlanks, u' ')));
    m_text->setPlainText(IndentLogText(text));
    // Stretch 1 gives the text box all the extra height when the window is resized; the heading
    // and buttons keep their own heights.
    layout->addWidget(m_text, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(DefaultSize());
}

QString CLogLineDialog::ShownText() const
{
    return m_text->toPlainText();
}
