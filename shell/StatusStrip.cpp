/*
 * Lays out one grid row per link, each with a fixed-size dot and a text label that elides to its
 * width. Show compares each incoming line with the cached text and health and updates only rows
 * that differ. Worst reduces the cached healths to the largest by the enum's order.
 */
#include "shell/StatusStrip.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

#include "shell/AppIcon.h"

namespace
{
// A label that cuts its one line with an ellipsis instead of widening the window.
class CElidedLabel final : public QLabel
{
public:
    explicit CElidedLabel(QWidget* parent)
        : QLabel(parent)
    {
        // The Ignored horizontal policy lets the layout give the label less than its text needs;
        // paintEvent then cuts the text to fit.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextFormat(Qt::PlainText);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        // The ellipsis is computed for the contents width on every paint, so resizing the window
        // re-cuts the text without a new setText.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};
}

CStatusStrip::CStatusStrip(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("statusStrip"));
    setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setVerticalSpacing(1);
    // Two thirds of the font height, at least 8 pixels: a height of 18 gives 12, a height of 9
    // gives 6, raised to 8.
    const int dotSize = std::max(8, fontMetrics().height() * 2 / 3);
    for (std::size_t i = 0; i < LinkStatus::kCount; ++i)
    {
        auto* cell = new QWidget(this);
        auto* row = new QHBoxLayout(cell);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        m_dots[i] = new QLabel(cell);
        m_dots[i]->setFixedSize(dotSize, dotSize);
        m_dots[i]->setObjectName(QStringLiteral("statusDot%1").arg(i));
        m_labels[i] = new CElidedLabel(cell);
        m_labels[i]->setObjectName(QStringLiteral("statusText%1").arg(i));
        row->addWidget(m_dots[i]);
        row->addWidget(m_labels[i], 1);
        // One link a line: the lines name addresses and errors and need the width.
        grid->addWidget(cell, static_cast<int>(i), 0);
        // Starting health is Good with empty text, matching the first Show's likely values; the
        // pixmap test in Show still forces that first drawing.
        m_health[i] = LinkHealth::Good;
    }
}

void CStatusStrip::Show(const LinkStatus& status)
{
    // Every dot got the same fixed size, so the first one's width serves for all.
    const int dotSize = m_dots[0]->width();
    for (std::size_t i = 0; i < LinkStatus::kCount; ++i)
    {
        const QString text = QString::fromStdString(status.links[i].text);
        const LinkHealth health = status.links[i].health;
        // A dot with no pixmap yet has cache key 0, so each row is drawn at least once even if its
        // text and health equal the initial ones.
        if (text == m_texts[i] && health == m_health[i] && m_dots[i]->pixmap().cacheKey() != 0)
            continue;
        m_texts[i] = text;
        m_health[i] = health;
        m_labels[i]->setText(text);
        m_labels[i]->setToolTip(text);
        m_dots[i]->setPixmap(HealthDot(health, dotSize));
        m_dots[i]->setToolTip(QString::fromLatin1(HealthName(health)));
    }
}

LinkHealth CStatusStrip::Worst() const
{
    // Only the enum's numeric order decides which health counts as worst; the largest value is
    // returned.
    return *std::max_element(m_health.begin(), m_health.end());
}
