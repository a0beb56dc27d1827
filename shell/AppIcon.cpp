/*
 * Builds the application icon from embedded PNG resources in seven sizes and derives a variant for
 * each health by painting a coloured badge over every size. The status icons are built once, on
 * first use, and handed out from a static array. HealthDot paints a plain disc in the same
 * colours.
 */
#include "shell/AppIcon.h"

#include <array>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtGlobal>

namespace
{
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
}

// Q_INIT_RESOURCE must stand outside any namespace; it also makes the linker
// keep the resources of this static library.
static void InitShellResources()
{
    Q_INIT_RESOURCE(shell);
}

QIcon AppIcon()
{
    // A function-local static runs the resource registration once, on the first call, before any
    // resource file is read.
    static const bool registered = (InitShellResources(), true);
    (void)registered;
    QIcon icon;
    for (const int size : kIconSizes)
        icon.addFile(QStringLiteral(":/icons/KemvarAgentApp-%1.png").arg(size), QSize(size, size));
    return icon;
}

QColor HealthColour(LinkHealth health)
{
    switch (health)
    {
    case LinkHealth::Good:
        return QColor(0x2e, 0x7d, 0x32);
    case LinkHealth::Degraded:
        return QColor(0xef, 0x8f, 0x00);
    case LinkHealth::Down:
        return QColor(0xc6, 0x28, 0x28);
    }
    // Any value the switch does not name gets a default, invalid QColor.
    return QColor();
}

namespace
{
// The badge: a disc with a white rim and a white mark, in `box`.
void PaintBadge(QPainter& painter, const QRectF& box, LinkHealth health)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // The rim is a tenth of the badge and at least one pixel wide: the 8.8-pixel badge of the
    // 16-pixel icon gets 1.0.
    const qreal rim = std::max<qreal>(1.0, box.width() / 10);
    painter.setPen(QPen(Qt::white, rim));
    painter.setBrush(HealthColour(health));
    // Inset by half the pen width so the stroked rim stays inside the box.
    painter.drawEllipse(box.adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2));

    const qreal w = box.width();
    const QPointF o = box.topLeft();
    // Marks are placed in fractions of the badge's width, measured from its corner; the box is
    // square, so the width serves for both axes.
    const auto at = [&](qreal x, qreal y) { return o + QPointF(x * w, y * w); };
    QPen mark(Qt::white, std::max<qreal>(1.2, w / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    switch (health)
    {
    case LinkHealth::Good:
    {
        QPainterPath tick;
        tick.moveTo(at(0.28, 0.52));
        tick.lineTo(at(0.44, 0.68));
        tick.lineTo(at(0.72, 0.34));
        painter.drawPath(tick);
        break;
    }
    case LinkHealth::Degraded:
        painter.drawLine(at(0.5, 0.26), at(0.5, 0.56));
        painter.drawPoint(at(0.5, 0.74));
        break;
    case LinkHealth::Down:
        painter.drawLine(at(0.32, 0.32), at(0.68, 0.68));
        painter.drawLine(at(0.68, 0.32), at(0.32, 0.68));
        break;
    }
}

QIcon BuildStatusIcon(LinkHealth health)
{
    const QIcon base = AppIcon();
    QIcon icon;
    for (const int size : kIconSizes)
    {
        QPixmap pixmap = base.pixmap(QSize(size, size));
        // When the icon gives a pixmap of another size, it is scaled to this size before the badge
        // is painted.
        if (pixmap.size() != QSize(size, size))
            pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&pixmap);
        // Half the icon's width: big enough to tell apart at 16 pixels.
        const qreal badge = size * 0.55;
        // The badge sits in the lower right corner: at 32 pixels it is 17.6 wide and starts at
        // 14.4.
        PaintBadge(painter, QRectF(size - badge, size - badge, badge, badge), health);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
}

QIcon StatusIcon(LinkHealth health)
{
    // Built once each: the tray asks again whenever the state changes.
    static const std::array<QIcon, 3> icons = {BuildStatusIcon(LinkHealth::Good),
                                               BuildStatusIcon(LinkHealth::Degraded),
                                               BuildStatusIcon(LinkHealth::Down)};
    // The icons were built in the order Good, Degraded, Down, and the health's enum value is used
    // as the index.
    return icons[static_cast<std::size_t>(health)];
}

QPixmap HealthDot(LinkHealth health, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(HealthColour(health));
    // A half-pixel inset keeps the antialiased edge inside the pixmap: a 16-pixel dot spans 0.5 to
    // 15.5.
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    return pixmap;
}
