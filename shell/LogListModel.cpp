#include "shell/LogListModel.h"

#include <chrono>

namespace
{
// Short enough to read as immediate, long enough to gather a burst into one batch.
constexpr std::chrono::milliseconds kFlushDelay{50};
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
    m_pending.push_back(line);
    // Lines that would fall out in the same flush are never shown; drop them now.
    if (m_pending.size() > 2 * static_cast<std::size_t>(m_lineLimit))
        m_pending.erase(m_pending.begin(), m_pending.end() - m_lineLimit);
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void CLogListModel::Flush()
{
    m_flushTimer.stop();
    if (m_pending.empty())
        return;
    const std::size_t limit = static_cast<std::size_t>(m_lineLimit);
    if (m_pending.size() > limit)
        m_pending.erase(m_pending.begin(), m_pending.end() - m_lineLimit);

    const std::size_t overflow =
        m_lines.size() + m_pending.size() > limit ? m_lines.size() + m_pending.size() - limit : 0;
    if (overflow > 0)
    {
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(overflow) - 1);
        m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(overflow));
        endRemoveRows();
    }

    const int first = static_cast<int>(m_lines.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(m_pending.size()) - 1);
    for (QString& line : m_pending)
        m_lines.push_back(std::move(line));
    m_pending.clear();
    endInsertRows();
}

int CLogListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant CLogListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(m_lines.size()))
        return QVariant();
    const QString& line = m_lines[static_cast<std::size_t>(index.row())];
    // A message logged over several lines shows its first line and an
    // ellipsis (the whole text is a double-click away); handing the view only
    // that much spares it laying out the rest at every repaint.
    const auto lineBreak = line.indexOf(QLatin1Char('\n'));
    if (lineBreak < 0)
        return line;
    return QString(line.left(lineBreak) + QChar(0x2026));
}
