/*
 * Paints icons into transparent pixmaps that are sized in logical pixels at a given device pixel
 * ratio. All geometry is taken as fractions of the size, so one drawing scales to any size.
 */
#include "SettingsIcons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace parlowen::settings_icons {

namespace {

// The backing store is size×ratio physical pixels; for example, 18 at ratio 2 gives 36×36 pixels,
// which is still 18 logical pixels.
QPixmap canvas(int size, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QIcon checkDisc(bool filled, const QColor& colour, int size, qreal ratio) {
    QPixmap pixmap = canvas(size, ratio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // An 8% inset on each side keeps the antialiased edge and the ring's pen inside the canvas; at
    // 18 px the disc spans 1.44 to 16.56.
    const QRectF disc(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    if (filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(disc);
        // Stroke widths scale as well: at 18 px the check pen is 2 px wide and the ring's pen is
        // 1.5 px.
        painter.setPen(QPen(Qt::white, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        path.moveTo(s * 0.30, s * 0.52);
        path.lineTo(s * 0.44, s * 0.66);
        path.lineTo(s * 0.70, s * 0.36);
        painter.drawPath(path);
    } else {
        painter.setPen(QPen(colour, s / 12.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(disc);
    }
    return QIcon(pixmap);
}

QIcon keyboard(const QColor& colour, int size, qreal ratio) {
    const QIcon themed = QIcon::fromTheme(QStringLiteral("input-keyboard"));
    // A theme icon is returned as is, and colour, size and ratio are ignored.
    if (!themed.isNull()) return themed;
    QPixmap pixmap = canvas(size, ratio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QRectF body(s * 0.06, s * 0.22, s * 0.88, s * 0.56);
    painter.setPen(QPen(colour, s / 14.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(body, s * 0.1, s * 0.1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const qreal key = s * 0.09;
    // Draws two rows of five square keys, each 0.09·size wide, stepped 0.15·size across and
    // 0.14·size down, then a wider space bar near the bottom.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 5; ++col)
            painter.drawRect(QRectF(body.left() + s * 0.1 + col * s * 0.15,
                                    body.top() + s * 0.1 + row * s * 0.14, key, key));
    painter.drawRect(QRectF(body.left() + s * 0.25, body.bottom() - s * 0.16, s * 0.38, key));
    return QIcon(pixmap);
}

}  // namespace parlowen::settings_icons
