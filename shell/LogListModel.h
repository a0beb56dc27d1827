#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QTimer>

// One log list: at most `lineLimit` lines, the oldest going first. Each line
// keeps the moment it was logged and its whole text; a row shows the local
// time and the text compacted onto one line (CompactLogText). Lines are
// queued and moved into the list in one batch per flush (a short single-shot
// timer), so a burst of thousands of lines costs one insertion, one removal
// and one relayout of the view instead of thousands.
//
// With the library's chatter hidden (SetHideChatter), its lines stay in the
// list, and count towards its limit, but have no row.
class CLogListModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit CLogListModel(int lineLimit, QObject* parent = nullptr);

    // Queues a line logged now; it shows at the next flush.
    void Append(const QString& line);
    // Queues a line logged at `atMs` (milliseconds since 1970, UTC).
    void Append(const QString& line, std::int64_t atMs);
    // Moves the queued lines into the list now.
    void Flush();

    void SetHideChatter(bool hide);

    int LineLimit() const { return m_lineLimit; }
    // The whole text of a row, as logged.
    QString Line(int row) const { return LineAt(row).text; }
    // The row's text as the list shows it, without the time (compacted when
    // asked for: most lines of a flood are never shown).
    QString ShownText(int row) const;
    // When the row's line was logged (milliseconds since 1970, UTC).
    std::int64_t LoggedAtMs(int row) const { return LineAt(row).atMs; }
    // Every line ever added gets the next number; rows keep theirs when
    // lines are dropped or hidden, so a view can find its place again.
    std::uint64_t RowSequence(int row) const;
    // The first row whose line is `sequence` or later (rowCount() when none).
    int RowForSequence(std::uint64_t sequence) const;
    // Lines kept, hidden ones included.
    int LineCount() const { return static_cast<int>(m_lines.size()); }
    int PendingCount() const { return static_cast<int>(m_pending.size()); }

    // "YYYY-MM-DD HH:MM:SS.mmm", local time, as rows show it.
    static QString TimeText(std::int64_t atMs);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The display text is the local time, two blanks and the shown text.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct LogLine
    {
        std::int64_t atMs = 0;
        QString text;
        bool chatter = false;
    };

    const LogLine& LineAt(int row) const;
    void RebuildShownRows();

    const int m_lineLimit;
    std::deque<LogLine> m_lines;
    // With chatter hidden: the sequence numbers of the lines that have a row.
    // Line n of m_lines has sequence number m_firstSequence + n.
    std::deque<std::uint64_t> m_shownRows;
    std::uint64_t m_firstSequence = 0;
    bool m_hideChatter = false;
    std::vector<LogLine> m_pending; // taken, not yet shown; `chatter` is set when shown
    QTimer m_flushTimer;
};
