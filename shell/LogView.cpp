#include "shell/LogView.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QScrollBar>

#include "shell/LogListModel.h"

namespace
{
// Room for the item's own text margins on both sides.
constexpr int kTextMargin = 8;
}

CLogView::CLogView(CLogListModel* model, QWidget* parent)
    : QListView(parent)
    , m_model(model)
{
    setModel(model);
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
    setAutoScroll(false);
    MeasureFont();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { OnRowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { OnRowsRemoved(first, last); });
}

void CLogView::MeasureFont()
{
    const QFontMetricsF metrics(font());
    for (char16_t c = 0; c < m_asciiAdvance.size(); ++c)
        m_asciiAdvance[c] = (c >= 0x20 && c < 0x7f) ? metrics.horizontalAdvance(QChar(c)) : -1;
    m_ellipsisAdvance = metrics.horizontalAdvance(QChar(0x2026));
}

void CLogView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        MeasureFont();
    QListView::changeEvent(event);
}

int CLogView::ShownWidth(const QString& line) const
{
    const auto lineBreak = line.indexOf(QLatin1Char('\n'));
    const auto shown = lineBreak < 0 ? line.size() : lineBreak;
    qreal width = lineBreak < 0 ? 0 : m_ellipsisAdvance;
    const QChar* text = line.constData();
    qreal ascii = 0;
    decltype(line.size()) i = 0;
    for (; i < shown; ++i)
    {
        const char16_t c = text[i].unicode();
        if (c >= m_asciiAdvance.size() || m_asciiAdvance[c] < 0)
            break;
        ascii += m_asciiAdvance[c];
    }
    if (i == shown)
        width += ascii;
    else // other scripts, tabs, combining marks: the real layout
        width += QFontMetricsF(font()).horizontalAdvance(line.left(shown));
    return static_cast<int>(std::ceil(width));
}

void CLogView::OnRowsInserted(int first, int last)
{
    // Only the new lines are measured: the widest width so far is kept.
    const QFontMetrics metrics(font());
    int widest = m_widest;
    for (int row = first; row <= last; ++row)
        widest = std::max(widest, ShownWidth(m_model->Line(row)) + kTextMargin);
    if (widest != m_widest || !gridSize().isValid())
    {
        m_widest = widest;
        setGridSize(QSize(m_widest, metrics.height() + 2));
    }
}

void CLogView::OnRowsRemoved(int first, int last)
{
    if (first != 0)
        return;
    // The lines below the removed ones moved up by that many rows; follow them.
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(std::max(bar->minimum(), bar->value() - (last - first + 1)));
}
