#include "shell/LogView.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include "shell/LogListModel.h"

namespace
{
// Room for the item's own text margins on both sides.
constexpr int kTextMargin = 8;
// Room above and below the text in a row.
constexpr int kRowPadding = 4;
// A line as tall as log text gets: Hangul (drawn by a fallback font), Latin
// capitals with accents, descenders and underscores.
const char16_t* const kTallestSample = u"가나다 진료실 PAT_ID ÁÉ gjpqy_";
// A time as rows show it; every digit is as wide as any other in the fonts
// the window uses, so one sample measures them all.
const char* const kTimeSample = "2026-12-12 09:41:05.118  ";

// Laid-out rows kept for repainting: about three screens' worth.
constexpr int kRowTextCacheLimit = 256;
// How far past the viewport's right edge a row's text is laid out, in pixels.
constexpr int kRowTextOverhang = 48;

// Draws a row from its laid-out text, kept while the row is on screen: a
// busy list repaints the same rows many times a second as lines arrive below
// them, and laying out a row's text costs far more than drawing it. Every row
// is as tall as the view says: a row whose text is all Latin must not set a
// height that cuts off the Hangul of the next one (the view asks only the
// first row for its size).
class CRowDelegate final : public QStyledItemDelegate
{
public:
    explicit CRowDelegate(CLogView* view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    // The view lays rows out on its grid (the widest row by the row height);
    // laying out a row's text only to learn its size would be wasted.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return QSize(std::max(m_view->WidestLine(), 1), m_view->RowHeight());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // The panel (selection, hover) as the style draws it, without text.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);

        const QStaticText& text = m_view->RowText(index.row());
        const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                                   : QPalette::Inactive;
        painter->save();
        painter->setFont(m_view->font());
        painter->setPen(option.palette.color(
            group, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        // Across the whole viewport: a row wider than the grid is drawn whole
        // even before the grid has grown to it (right after this paint).
        painter->setClipRect(QRect(0, option.rect.top(), m_view->viewport()->width(), option.rect.height()));
        painter->drawStaticText(
            QPointF(option.rect.left() + margin, option.rect.top() + (option.rect.height() - text.size().height()) / 2),
            text);
        painter->restore();

        if (option.state & QStyle::State_HasFocus)
        {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(option);
            focus.state |= QStyle::State_KeyboardFocusChange;
            focus.backgroundColor = option.palette.color(
                group, (option.state & QStyle::State_Selected) ? QPalette::Highlight : QPalette::Window);
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
        }
    }

private:
    CLogView* m_view;
};
}

CLogView::CLogView(CLogListModel* model, QWidget* parent)
    : QListView(parent)
    , m_model(model)
{
    setModel(model);
    setItemDelegate(new CRowDelegate(this));
    // Every line is one text row, so the view lays out by arithmetic instead
    // of asking every item for its size; the grid carries the widest line.
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    // Off so that nothing but the user moves the view; keyPressEvent follows
    // the selected line instead.
    setAutoScroll(false);
    MeasureFont();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { OnRowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { OnRowsRemoved(first, last); });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { OnAboutToReset(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { OnReset(); });
}

void CLogView::MeasureFont()
{
    const QFontMetricsF metrics(font());
    for (char16_t c = 0; c < m_asciiAdvance.size(); ++c)
        m_asciiAdvance[c] = (c >= 0x20 && c < 0x7f) ? metrics.horizontalAdvance(QChar(c)) : -1;
    m_timeWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromLatin1(kTimeSample))));

    // The font's own height is not enough: the line's height is that of the
    // tallest font that draws it, and the fonts that draw Hangul reach further
    // down than most Latin ones (descenders and underscores were cut off).
    QTextLayout layout(QString::fromUtf16(kTallestSample), font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const qreal tallest = std::max<qreal>(line.isValid() ? line.height() : 0, metrics.height());
    m_rowHeight = static_cast<int>(std::ceil(tallest)) + kRowPadding;
    m_rowTexts.clear();
    if (gridSize().isValid())
        setGridSize(QSize(m_widest, m_rowHeight));
}

const QStaticText& CLogView::RowText(int row) const
{
    // Laying out and drawing what lies beyond the right edge is wasted; a
    // few characters' worth past it keep the visible part exactly as a whole
    // row would draw it.
    const int needed = horizontalOffset() + viewport()->width() + kRowTextOverhang;
    const std::uint64_t sequence = m_model->RowSequence(row);
    auto cached = m_rowTexts.find(sequence);
    if (cached != m_rowTexts.end() && (cached->whole || cached->covers >= needed))
        return cached->text;
    if (cached == m_rowTexts.end() && m_rowTexts.size() >= kRowTextCacheLimit)
        m_rowTexts.clear(); // rows long gone from the screen; the shown ones come back at once

    const QString shown = m_model->ShownText(row);
    const qsizetype within = CharactersWithin(shown, needed - m_timeWidth);
    QString text = CLogListModel::TimeText(m_model->LoggedAtMs(row));
    text.reserve(text.size() + 2 + within);
    text += QLatin1StringView("  ");
    text += QStringView(shown).left(within);
    RowLayout layout{QStaticText(text), needed, within == shown.size()};
    layout.text.setTextFormat(Qt::PlainText);
    layout.text.prepare(QTransform(), font());
    // Measured once, when the row is first shown: the rows of a flood that
    // scroll past unseen cost nothing.
    if (cached == m_rowTexts.end())
        NoteRowWidth(m_timeWidth + ShownWidth(shown) + kTextMargin);
    return m_rowTexts.insert(sequence, layout)->text;
}

qsizetype CLogView::CharactersWithin(const QString& shown, qreal width) const
{
    const QChar* text = shown.constData();
    std::optional<QFontMetricsF> metrics; // for other scripts, made when first needed
    qreal reached = 0;
    qsizetype i = 0;
    for (; i < shown.size() && reached < width; ++i)
    {
        const char16_t c = text[i].unicode();
        if (c < m_asciiAdvance.size() && m_asciiAdvance[c] >= 0)
        {
            reached += m_asciiAdvance[c];
            continue;
        }
        if (QChar::isSurrogate(c) || QChar(c).isMark() || c < 0x20)
            continue; // no width counted: the cut only ever comes later than it must
        if (!metrics)
            metrics.emplace(font());
        reached += metrics->horizontalAdvance(QChar(c));
    }
    // Never end between a surrogate pair or before a combining mark.
    while (i < shown.size() && (text[i].isLowSurrogate() || text[i].isMark()))
        ++i;
    return i;
}

void CLogView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        MeasureFont();
    QListView::changeEvent(event);
}

// Arriving lines never move the view (auto-scrolling is off for that), but a
// key that moves the selected line (arrows, page keys, Home, End) brings it
// into view, as in any list.
void CLogView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex before = currentIndex();
    QListView::keyPressEvent(event);
    const QModelIndex after = currentIndex();
    if (after.isValid() && after != before)
        scrollTo(after);
}

int CLogView::ShownWidth(const QString& shown) const
{
    const QChar* text = shown.constData();
    qreal ascii = 0;
    decltype(shown.size()) i = 0;
    for (; i < shown.size(); ++i)
    {
        const char16_t c = text[i].unicode();
        if (c >= m_asciiAdvance.size() || m_asciiAdvance[c] < 0)
            break;
        ascii += m_asciiAdvance[c];
    }
    if (i < shown.size()) // other scripts, tabs, combining marks: the real layout
        return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(shown)));
    return static_cast<int>(std::ceil(ascii));
}

void CLogView::OnRowsInserted(int, int)
{
    // Rows are measured when they are first shown (RowText); the grid exists from the first row on.
    if (!gridSize().isValid())
        setGridSize(QSize(std::max(m_widest, 1), m_rowHeight));
}

void CLogView::NoteRowWidth(int width) const
{
    if (width <= m_widest)
        return;
    m_widest = width;
    // Not while the view paints: the new grid lays the rows out again.
    if (m_gridUpdatePending)
        return;
    m_gridUpdatePending = true;
    QMetaObject::invokeMethod(
        const_cast<CLogView*>(this),
        [this] {
            m_gridUpdatePending = false;
            const_cast<CLogView*>(this)->setGridSize(QSize(m_widest, m_rowHeight));
        },
        Qt::QueuedConnection);
}

void CLogView::OnRowsRemoved(int first, int last)
{
    if (first != 0)
        return;
    // The lines below the removed ones moved up by that many rows; follow them.
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(std::max(bar->minimum(), bar->value() - (last - first + 1)));
}

void CLogView::OnAboutToReset()
{
    const QModelIndex top = indexAt(QPoint(1, 1));
    m_hadTop = top.isValid();
    if (m_hadTop)
        m_topSequence = m_model->RowSequence(top.row());
}

// Lines hidden until now come back (or go): keep the line that was at the
// top, or the next one shown, at the top (rows are measured as they show).
void CLogView::OnReset()
{
    if (m_model->rowCount() > 0)
        OnRowsInserted(0, m_model->rowCount() - 1);
    if (!m_hadTop)
        return;
    const int row = std::min(m_model->RowForSequence(m_topSequence), m_model->rowCount() - 1);
    if (row >= 0)
        scrollTo(m_model->index(row), QAbstractItemView::PositionAtTop);
}
