/*
 * Shows the POS List dialog: a read-only table of HWN's positions, a hint and a copy button. The
 * rows and free slot numbers given to the constructor are kept, and the copy button builds its
 * text from them with ClipboardText, which pairs each unmapped, usable code with the next free
 * pos-to-poi slot. CopyToClipboard sets the clipboard only when there is text, and it writes a
 * confirmation that Confirmation() reads back.
 */
#include "shell/PosListDialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/KemvarAgent.h"

namespace
{
const char* const kTitle = "POS List";
const char* const kCopyText = "클립보드에 저장";
const char* const kCancelText = "취소";
const char* const kUnmapped = "unmapped";
const char* const kHeaders[] = {"POS_CD", "POS_NM", "Robot point (pos-to-poi)"};
const char* const kHint = "클립보드에 저장 copies a posNN=<code>; line for each unmapped position, numbered with "
                          "the empty slots of [pos-to-poi]. In the settings file, put each line in place of the "
                          "empty slot with its number and add the robot point after the \";\".";
constexpr QSize kInitialSize{640, 420};

// C0 controls and DEL; every other character, non-ASCII included, counts as printable.
bool IsControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// Whether a `posNN=<code>;` line can map `code`: the settings value ends at
// its line, the code at the first ";", and blanks at the value's start are
// dropped when it is read. A code that breaks any of that would give a line
// that never matches it, or (a line break) lines of their own.
bool FitsASettingsLine(const QString& code)
{
    if (code.contains(u';') || code.startsWith(u' '))
        return false;
    for (const QChar c : code)
        if (IsControl(c))
            return false;
    return true;
}

// A code as the dialog names it, on one line: control characters written as
// escapes (\n, \r, \t, \xNN), which every font shows (their pictures, U+2400
// on, are missing from many).
QString Shown(const QString& code)
{
    // A tab becomes the two characters \t, and ESC (0x1B) becomes \x1b, lowercase and padded to
    // two hex digits; every control is below 0x80, so two digits always suffice.
    QString shown;
    for (const QChar c : code)
    {
        if (!IsControl(c))
            shown += c;
        else if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (c == u'\r')
            shown += QStringLiteral("\\r");
        else if (c == u'\t')
            shown += QStringLiteral("\\t");
        else
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return shown;
}

QStringList Shown(const QStringList& codes)
{
    QStringList shown;
    for (const QString& code : codes)
        shown.append(Shown(code));
    return shown;
}
}

CPosListDialog::CPosListDialog(QList<PosListRow> rows, std::vector<int> freeSlots, QWidget* parent)
    : QDialog(parent)
    , m_rows(std::move(rows))
    , m_freeSlots(std::move(freeSlots))
{
    setWindowTitle(QString::fromLatin1(kTitle));
    auto* layout = new QVBoxLayout(this);
    // Three columns, one per entry of kHeaders, and one row per position in the order received.
    m_table = new QTableWidget(static_cast<int>(m_rows.size()), 3, this);
    m_table->setObjectName(QStringLiteral("posList"));
    QStringList headers;
    for (const char* header : kHeaders)
        headers.append(QString::fromUtf8(header));
    m_table->setHorizontalHeaderLabels(headers);
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (int row = 0; row < m_rows.size(); ++row)
    {
        const PosListRow& position = m_rows[row];
        // Codes appear here as received; only the confirmation text escapes control characters.
        m_table->setItem(row, 0, new QTableWidgetItem(position.code));
        m_table->setItem(row, 1, new QTableWidgetItem(position.name));
        // Unmapped positions show the word "unmapped" in red italics instead of an empty point.
        auto* point = new QTableWidgetItem(position.mapped ? position.point : QString::fromLatin1(kUnmapped));
        if (!position.mapped)
        {
            QFont italic = point->font();
            italic.setItalic(true);
            point->setFont(italic);
            point->setForeground(QColor(0xc6, 0x28, 0x28));
        }
        m_table->setItem(row, 2, point);
    }
    m_table->resizeColumnsToContents();
    layout->addWidget(m_table);

    auto* hint = new QLabel(QString::fromUtf8(kHint), this);
    hint->setTextFormat(Qt::PlainText); // "<code>" is text, not markup
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* buttons = new QHBoxLayout();
    auto* copy = new QPushButton(QString::fromUtf8(kCopyText), this);
    copy->setObjectName(QStringLiteral("copyButton"));
    copy->setAutoDefault(false);
    m_confirmation = new QLabel(this);
    m_confirmation->setObjectName(QStringLiteral("copyConfirmation"));
    auto* cancel = new QPushButton(QString::fromUtf8(kCancelText), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Enter closes the dialog, as Esc and the close box do; copying needs the button.
    cancel->setDefault(true);
    buttons->addWidget(copy);
    // The confirmation label takes the stretch between the two buttons.
    buttons->addWidget(m_confirmation, 1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(copy, &QPushButton::clicked, this, &CPosListDialog::CopyToClipboard);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(kInitialSize);
}

QString CPosListDialog::ClipboardText(const QList<PosListRow>& rows, const std::vector<int>& freeSlots,
                                      QStringList* slotsUsed, QStringList* leftOut, QStringList* unfit)
{
    QString text;
    // Holds every code already handled, so a repeated unmapped code gets at most one line or one
    // report.
    QSet<QString> done;
    std::size_t next = 0;
    for (const PosListRow& row : rows)
    {
        // A code already mapped, listed twice or empty needs no slot.
        if (row.mapped || row.code.isEmpty() || done.contains(row.code))
            continue;
        // The code is marked done before the fit check, so an unfit code listed twice is reported
        // once. Neither unfit codes nor codes past the last slot use up a slot.
        done.insert(row.code);
        if (!FitsASettingsLine(row.code))
        {
            if (unfit)
                unfit->append(row.code);
            continue;
        }
        if (next >= freeSlots.size())
        {
            if (leftOut)
                leftOut->append(row.code);
            continue;
        }
        // Slots are taken in the order given. With free slots {3, 7} and unmapped codes A, E and F
        // in that order, A gets the key for slot 3, E the key for slot 7, and F goes to leftOut.
        const QString key = QString::fromStdString(PosToPoiKey(freeSlots[next++]));
        text += key + u'=' + row.code + QStringLiteral(";\n");
        if (slotsUsed)
            slotsUsed->append(key);
    }
    return text;
}

void CPosListDialog::CopyToClipboard()
{
    QStringList used;
    QStringList leftOut;
    QStringList unfit;
    const QString text = ClipboardText(m_rows, m_freeSlots, &used, &leftOut, &unfit);
    // Built from the positions received, not read back from the table; the dialog stays open.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    QString confirmation;
    // The first sentence depends on whether any rows came and whether anything was copied; when
    // there are only left-out or unfit codes, it stays empty.
    if (m_rows.isEmpty())
        confirmation = QStringLiteral("HWN sent no positions: nothing to copy.");
    else if (used.isEmpty() && leftOut.isEmpty() && unfit.isEmpty())
        confirmation = QStringLiteral("Every position is mapped: nothing to copy.");
    else if (!used.isEmpty())
        confirmation = QStringLiteral("Copied %1 %2 (%3).")
                           .arg(used.size())
                           .arg(used.size() == 1 ? QStringLiteral("line") : QStringLiteral("lines"),
                                used.size() <= 3 ? used.join(QStringLiteral(", "))
                                                 : used.first() + QStringLiteral(" … ") + used.last());
    // The left-out and unfit reports are appended to whatever came before, with a space between.
    // They name codes through Shown, so control characters stay readable on one line.
    if (!leftOut.isEmpty())
        confirmation += (confirmation.isEmpty() ? QString() : QStringLiteral(" ")) +
                        QStringLiteral("No free slot for %1.").arg(Shown(leftOut).join(QStringLiteral(", ")));
    if (!unfit.isEmpty())
        confirmation += (confirmation.isEmpty() ? QString() : QStringLiteral(" ")) +
                        QStringLiteral("No settings line can map %1 (a \";\", a control character or a blank "
                                       "first).")
                            .arg(Shown(unfit).join(QStringLiteral(", ")));
    m_confirmation->setText(confirmation);
}

QString CPosListDialog::Confirmation() const
{
    return m_confirmation->text();
}
