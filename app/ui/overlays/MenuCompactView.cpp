/*
 * Paints the compact menu content: a black area with an 8-pixel accent dot at 80 % opacity in its
 * centre.
 */
#include "MenuCompactView.hpp"

#include <QPainter>

namespace parlowen {

namespace {
constexpr double kDotSize = 8.0;
constexpr double kPadding = 8.0;
}  // namespace

QSize MenuCompactView::sizeHint() const {
    // 8 + 2 × 8 gives a 24 × 24 hint.
    const int side = static_cast<int>(kDotSize + 2 * kPadding);
    return QSize(side, side);
}

void MenuCompactView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::black);
    QColor color = accentColor;
    color.setAlphaF(0.8f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Centred in the widget's actual size, which need not match the hint.
    painter.drawEllipse(
        QRectF((width() - kDotSize) / 2, (height() - kDotSize) / 2, kDotSize, kDotSize));
}

}  // namespace parlowen
