#pragma once

#include <array>
#include <cstdint>

#include <QHash>
#include <QListView>
#include <QStaticText>

class CLogListModel;

// A read-only view of one log list. It never scrolls by itself: new lines
// arrive below, and when the oldest lines go the view moves up with the lines
// it shows, so what the operator is reading stays put. The horizontal range
// follows the widest row shown so far (a row is measured when it first shows:
// the thousands of a flood that scroll past unseen cost nothing) and never
// narrows. Rows are as tall as a
// line of Korean text with underscores and descenders needs (the fallback
// font that draws Hangul is taller than most Latin fonts).
class CLogView final : public QListView
{
    Q_OBJECT

public:
    explicit CLogView(CLogListModel* model, QWidget* parent = nullptr);

    CLogListModel* LogModel() const { return m_model; }
    // The widest row shown so far, in pixels of this view's font.
    int WidestLine() const { return m_widest; }
    // The width `shown` (a row's text without its time) takes, without the
    // item's margins.
    int ShownWidth(const QString& shown) const;
    // The height of every row.
    int RowHeight() const { return m_rowHeight; }
    // A row's text (time and shown text) laid out in this view's font, as
    // far as it can be seen (up to a little past the viewport's right edge),
    // kept while the row is likely to be painted again.
    const QStaticText& RowText(int row) const;
    // How many characters of `shown` reach `width` pixels (all when it is narrower).
    qsizetype CharactersWithin(const QString& shown, qreal width) const;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnRowsInserted(int first, int last);
    void OnRowsRemoved(int first, int last);
    void OnAboutToReset();
    void OnReset();
    // A row `width` pixels wide was shown: the grid grows to it, after the paint.
    void NoteRowWidth(int width) const;
    void MeasureFont();

    CLogListModel* m_model;
    mutable int m_widest = 0;
    mutable bool m_gridUpdatePending = false;
    // Advances of the printable ASCII characters in this view's font: most
    // log text is ASCII, and adding these up spares a text layout per line
    // (thousands a second when a link is busy).
    std::array<qreal, 128> m_asciiAdvance{};
    int m_timeWidth = 0;
    int m_rowHeight = 0;
    // Laid-out row texts by the sequence number of their line, with the
    // width they cover (a row laid out whole covers any width).
    struct RowLayout
    {
        QStaticText text;
        int covers = 0;
        bool whole = false;
    };
    mutable QHash<std::uint64_t, RowLayout> m_rowTexts;
    // The line at the top of the view when the model began a reset.
    std::uint64_t m_topSequence = 0;
    bool m_hadTop = false;
};
