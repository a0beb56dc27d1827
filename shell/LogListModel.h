#pragma once

#include <deque>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QTimer>

// One log list: at most `lineLimit` lines, the oldest going first. Lines are
// queued and moved into the list in one batch per flush (a short single-shot
// timer), so a burst of thousands of lines costs one insertion, one removal
// and one relayout of the view instead of thousands.
class CLogListModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit CLogListModel(int lineLimit, QObject* parent = nullptr);

    // Queues a line; it shows at the next flush.
    void Append(const QString& line);
    // Moves the queued lines into the list now.
    void Flush();

    int LineLimit() const { return m_lineLimit; }
    QString Line(int row) const { return m_lines.at(static_cast<std::size_t>(row)); }
    int PendingCount() const { return static_cast<int>(m_pending.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    const int m_lineLimit;
    std::deque<QString> m_lines;
    std::vector<QString> m_pending;
    QTimer m_flushTimer;
};
