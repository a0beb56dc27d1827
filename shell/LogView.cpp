#include "shell/LogView.h"

#include <algorithm>

#include <QFontMetrics>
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
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { OnRowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { OnRowsRemoved(first, last); });
}

void CLogView::OnRowsInserted(int first, int last)
{
    // Only the new lines are measured: the widest width so far is kept.
    const QFontMetrics metrics(font());
    int widest = m_widest;
    for (int row = first; row <= last; ++row)
        widest = std::max(widest, metrics.horizontalAdvance(m_model->Line(row)) + kTextMargin);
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
