#pragma once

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

private:
    void OnRowsInserted(int first, int last);
    void OnRowsRemoved(int first, int last);

    CLogListModel* m_model;
    int m_widest = 0;
};
