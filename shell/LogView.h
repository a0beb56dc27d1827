#pragma once

#include <array>

#include <QListView>

class CLogListModel;

// A read-only view of one log list. It never scrolls by itself: new lines
// arrive below, and when the oldest lines go the view moves up with the lines
// it shows, so what the operator is reading stays put. The horizontal range
// follows the widest line seen so far and never narrows.
class CLogView final : public QListView
{
    Q_OBJECT

public:
    explicit CLogView(CLogListModel* model, QWidget* parent = nullptr);

    CLogListModel* LogModel() const { return m_model; }
    // The widest line seen so far, in pixels of this view's font.
    int WidestLine() const { return m_widest; }
    // The width `line` takes in its row, without the item's margins. A line
    // with line breaks (a JSON message as the links log it) shows its first
    // line and an ellipsis, so only that much counts.
    int ShownWidth(const QString& line) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void OnRowsInserted(int first, int last);
    void OnRowsRemoved(int first, int last);
    void MeasureFont();

    CLogListModel* m_model;
    int m_widest = 0;
    // Advances of the printable ASCII characters in this view's font: most
    // log text is ASCII, and adding these up spares a text layout per line
    // (thousands a second when a link is busy).
    std::array<qreal, 128> m_asciiAdvance{};
    qreal m_ellipsisAdvance = 0;
};
