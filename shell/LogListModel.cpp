/*
 * Append only queues a line and arms a single-shot 50 ms timer; Flush, run by that timer or called
 * directly, trims the queue, drops the oldest kept lines past the limit under one row removal,
 * marks chatter, and appends the queue under one row insertion. Line n of m_lines has sequence
 * m_firstSequence + n; with chatter hidden, m_shownRows holds the ascending sequences of the lines
 * that have rows, and LineAt, RowSequence and RowForSequence translate between rows and sequences
 * through it.
 */
#include "shell/LogListModel.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <QDateTime>

#include "core/LocalTime.h"
#include "shell/LogText.h"

namespace
{
// Short enough to read as immediate, long enough to gather a burst into one batch.
constexpr std::chrono::milliseconds kFlushDelay{50};
const QLatin1StringView kTimeSeparator("  ");
}

CLogListModel::CLogListModel(int lineLimit, QObject* parent)
    : QAbstractListModel(parent)
    , m_lineLimit(lineLimit)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushDelay);
    connect(&m_flushTimer, &QTimer::timeout, this, &CLogListModel::Flush);
}

void CLogListModel::Append(const QString& line)
{
    Append(line, QDateTime::currentMSecsSinceEpoch());
}

void CLogListModel::Append(const QString& line, std::int64_t atMs)
{
    // The queue is trimmed only once it passes twice the limit: with 999, the oldest 1000 go when
    // it reaches 1999, so the erase runs about once per thousand lines.
    m_pending.push_back(LogLine{atMs, line, false});
    // Lines that would fall out in the same flush are never shown; drop them now.
    if (m_pending.size() > 2 * static_cast<std::size_t>(m_lineLimit))
        m_pending.erase(m_pending.begin(), m_pending.end() - m_lineLimit);
    // Started only when idle, so the first line of a burst fixes the deadline and later lines do
    // not push it back.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void CLogListModel::Flush()
{
    m_flushTimer.stop();
    if (m_pending.empty())
        return;
    const std::size_t limit = static_cast<std::size_t>(m_lineLimit);
    // The queue is cut to the limit first, which keeps overflow no larger than m_lines.size():
    // with 900 kept, 300 queued and limit 999, overflow is 201.
    if (m_pending.size() > limit)
        m_pending.erase(m_pending.begin(), m_pending.end() - m_lineLimit);

    const std::size_t overflow =
        m_lines.size() + m_pending.size() > limit ? m_lines.size() + m_pending.size() - limit : 0;
    if (overflow > 0)
    {
        // The rows of the lines that go: all of them, or those that are shown.
        const std::uint64_t keptFrom = m_firstSequence + overflow;
        std::size_t rowsGoing = overflow;
        // Hidden lines leave without a row; since m_shownRows is ascending, the rows going are its
        // leading entries below keptFrom.
        if (m_hideChatter)
        {
            rowsGoing = 0;
            while (rowsGoing < m_shownRows.size() && m_shownRows[rowsGoing] < keptFrom)
                ++rowsGoing;
        }
        // No removal is signalled when every line going was hidden.
        if (rowsGoing > 0)
            beginRemoveRows(QModelIndex(), 0, static_cast<int>(rowsGoing) - 1);
        m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(overflow));
        m_firstSequence = keptFrom;
        if (m_hideChatter)
            m_shownRows.erase(m_shownRows.begin(), m_shownRows.begin() + static_cast<std::ptrdiff_t>(rowsGoing));
        if (rowsGoing > 0)
            endRemoveRows();
    }

    // New rows are counted before anything is appended, because beginInsertRows must be told the
    // range first.
    std::size_t newRows = m_pending.size();
    for (LogLine& pending : m_pending)
    {
        pending.chatter = IsLibraryChatter(pending.text);
        if (m_hideChatter && pending.chatter)
            --newRows;
    }
    // Taken after the removal, so the new rows start right after the remaining ones.
    const int first = rowCount();
    if (newRows > 0)
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(newRows) - 1);
    for (LogLine& pending : m_pending)
    {
        const bool shown = !m_hideChatter || !pending.chatter;
        m_lines.push_back(std::move(pending));
        // The line just pushed has sequence m_firstSequence + size - 1.
        if (m_hideChatter && shown)
            m_shownRows.push_back(m_firstSequence + m_lines.size() - 1);
    }
    m_pending.clear();
    if (newRows > 0)
        endInsertRows();
}

void CLogListModel::SetHideChatter(bool hide)
{
    if (hide == m_hideChatter)
        return;
    // Showing or hiding chatter changes which lines have rows throughout the list, so the view
    // gets a full reset rather than row signals.
    beginResetModel();
    m_hideChatter = hide;
    RebuildShownRows();
    endResetModel();
}

void CLogListModel::RebuildShownRows()
{
    m_shownRows.clear();
    if (!m_hideChatter)
        return;
    // Every kept line got its chatter flag when it was flushed, so the list can be rebuilt without
    // looking at the text again.
    for (std::size_t n = 0; n < m_lines.size(); ++n)
        if (!m_lines[n].chatter)
            m_shownRows.push_back(m_firstSequence + n);
}

const CLogListModel::LogLine& CLogListModel::LineAt(int row) const
{
    const std::size_t at = static_cast<std::size_t>(row);
    if (!m_hideChatter)
        return m_lines.at(at);
    // With m_firstSequence 100 and m_shownRows[row] 105, the line is m_lines[5]; at() throws for a
    // row out of range.
    return m_lines.at(static_cast<std::size_t>(m_shownRows.at(at) - m_firstSequence));
}

QString CLogListModel::ShownText(int row) const
{
    return CompactLogText(LineAt(row).text);
}

std::uint64_t CLogListModel::RowSequence(int row) const
{
    const std::size_t at = static_cast<std::size_t>(row);
    return m_hideChatter ? m_shownRows.at(at) : m_firstSequence + at;
}

int CLogListModel::RowForSequence(std::uint64_t sequence) const
{
    // Rows map directly: with m_firstSequence 100 and 999 lines, sequence 90 gives row 0 and
    // sequence 5000 gives 999, that is rowCount().
    if (!m_hideChatter)
        return static_cast<int>(
            std::min<std::uint64_t>(sequence < m_firstSequence ? 0 : sequence - m_firstSequence, m_lines.size()));
    // lower_bound gives the first shown row whose sequence is at least the one asked for, or the
    // count when none is.
    return static_cast<int>(std::lower_bound(m_shownRows.begin(), m_shownRows.end(), sequence) - m_shownRows.begin());
}

namespace
{
// The time text of a row, in a buffer kept per thread (rows are painted many times a second).
const std::string& TimeBuffer(std::int64_t atMs)
{
    // The returned reference stays valid only until the next call on the same thread; both callers
    // copy from it before calling again.
    thread_local std::string text;
    text.clear();
    AppendLocalTimestampMs(text, std::chrono::system_clock::time_point(std::chrono::milliseconds(atMs)));
    return text;
}
}

QString CLogListModel::TimeText(std::int64_t atMs)
{
    return QString::fromLatin1(TimeBuffer(atMs));
}

int CLogListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: no index has children.
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_hideChatter ? m_shownRows.size() : m_lines.size());
}

QVariant CLogListModel::data(const QModelIndex& index, int role) const
{
    // Only the display text is served; every other role gets an empty value.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    const LogLine& line = LineAt(index.row());
    const std::string& time = TimeBuffer(line.atMs);
    const QString text = CompactLogText(line.text);
    QString shown;
    // Reserving the exact total length means the three appends allocate once.
    shown.reserve(static_cast<qsizetype>(time.size()) + kTimeSeparator.size() + text.size());
    shown.append(QLatin1StringView(time.data(), static_cast<qsizetype>(time.size())));
    shown.append(kTimeSeparator);
    shown.append(text);
    return shown;
}
