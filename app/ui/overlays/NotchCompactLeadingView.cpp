/*
 * Draws one antialiased dot centred on black whose opacity pulses, redrawn by a timer that runs
 * only while the widget is shown.
 */
#include "NotchCompactLeadingView.hpp"

#include <QPainter>
#include <cmath>

#include "NotchExpandedView.hpp"

namespace parlowen {

namespace {
constexpr int kFrameIntervalMs = 33;
constexpr double kDotSize = 8.0;
constexpr double kPadding = 8.0;
}  // namespace

NotchCompactLeadingView::NotchCompactLeadingView(QWidget* parent, double phase)
    : QWidget(parent), phase_(phase) {
    timer_.setInterval(kFrameIntervalMs);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSize NotchCompactLeadingView::sizeHint() const {
    // 8 plus 8 on each side gives a 24-point square.
    const int side = static_cast<int>(kDotSize + 2 * kPadding);
    return QSize(side, side);
}

void NotchCompactLeadingView::showEvent(QShowEvent*) { timer_.start(); }

void NotchCompactLeadingView::hideEvent(QHideEvent*) { timer_.stop(); }

void NotchCompactLeadingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::black);
    // Shares the expanded view's clock, so views that differ only by phase keep a fixed offset
    // between their pulses.
    const double t = NotchExpandedView::referenceTime();
    QColor color = primaryGreen;
    // Opacity swings between 0.2 and 1.0, one cycle every 2π/3 seconds, about 2.1 seconds.
    color.setAlphaF(static_cast<float>(0.6 + 0.4 * std::sin(3.0 * t + phase_)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(
        QRectF((width() - kDotSize) / 2, (height() - kDotSize) / 2, kDotSize, kDotSize));
}

}  // namespace parlowen
