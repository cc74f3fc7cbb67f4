/*
 * Paints the expanded recording panel: a status dot followed by a row of bars whose heights come
 * from barHeight, fed by the shared audio level and the time since a fixed epoch. A timer triggers
 * repaints while the widget is shown, unless freezeAt has fixed the time, in which case every
 * paint uses that time.
 */
#include "NotchExpandedView.hpp"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace parlowen {

namespace {

constexpr int kFrameIntervalMs = 33;  // at most 30 redraws a second
constexpr double kHorizontalPadding = 8.0;
constexpr double kDotSize = 6.0;
constexpr double kDotSpacing = 6.0;
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr double kReferenceEpoch = 978307200.0;

// The standard green and red of the desktop look the overlays follow.
const QColor kStatusGreen(52, 199, 89);
const QColor kStatusRed(255, 59, 48);

// 7 bars of 4 with 6 gaps of 5 make 58 points.
constexpr double barsWidth() {
    return NotchExpandedView::barCount * NotchExpandedView::barWidth +
           (NotchExpandedView::barCount - 1) * NotchExpandedView::barSpacing;
}
// The tallest a bar gets: the full swing plus the resting height.
constexpr double maxHeight() { return NotchExpandedView::maxBarHeight + 4.0; }

}  // namespace

NotchExpandedView::NotchExpandedView(NotchAudioState* audioState, QWidget* parent)
    : QWidget(parent), audioState_(audioState) {
    // paintEvent fills its whole rect black first, so Qt need not erase the background before
    // painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_.setInterval(kFrameIntervalMs);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

double NotchExpandedView::barHeight(int index, double t, float level) {
    // The level is scaled by 8 and capped at 1, so 0.125 and above give the full swing; a level of
    // 0.05 gives 0.4.
    const double n = std::min(1.0, 8.0 * static_cast<double>(level));
    const double c = (barCount - 1) * 0.5;
    const double i = index;
    const double w = std::sin(1.7 * i + (4.0 + 0.8 * i) * t);
    // The wave factor stays within 0.2 to 1.0, and the outer bars shrink by up to a fifth. At
    // level 0.05 with the wave at zero, the centre bar is 0.6 × 0.4 × 30 + 4 = 11.2; a silent
    // level leaves every bar at the resting 4.
    return (0.6 + 0.4 * w) * n * maxBarHeight * (1.0 - 0.2 * std::abs(i - c) / c) + 4.0;
}

double NotchExpandedView::referenceTime() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kReferenceEpoch;
}

void NotchExpandedView::freezeAt(std::optional<double> t) {
    frozenAt_ = t;
    if (frozenAt_) {
        timer_.stop();
    } else if (isVisible()) {
        timer_.start();
    }
    update();
}

QSize NotchExpandedView::sizeHint() const {
    // 8 + 8 padding, a 6-point dot, a 6-point gap and 58 for the bars give 86 wide; the tallest
    // bar gives 34 high.
    const double width = kHorizontalPadding * 2 + kDotSize + kDotSpacing + barsWidth();
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(maxHeight())));
}

void NotchExpandedView::showEvent(QShowEvent*) {
    if (!frozenAt_) timer_.start();
}

void NotchExpandedView::hideEvent(QHideEvent*) { timer_.stop(); }

void NotchExpandedView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::black);

    const float level = audioState_ ? audioState_->level() : 0.0f;
    const double t = frozenAt_ ? *frozenAt_ : referenceTime();
    const double midY = height() / 2.0;
    // Centres the dot and bars, 70 points without padding; at the hinted width of 86 this starts
    // at 8.
    double x = (width() - (sizeHint().width() - 2 * kHorizontalPadding)) / 2.0;

    QColor dot = level >= speakingLevel ? kStatusGreen : kStatusRed;
    if (level < speakingLevel) dot.setAlphaF(0.7f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(x, midY - kDotSize / 2, kDotSize, kDotSize));
    x += kDotSize + kDotSpacing;

    for (int i = 0; i < barCount; ++i) {
        const double h = barHeight(i, t, level);
        const QRectF bar(x, midY - h / 2, barWidth, h);
        QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
        gradient.setColorAt(0.0, barGreen);
        gradient.setColorAt(1.0, primaryGreen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(bar, barWidth / 2, barWidth / 2);
        x += barWidth + barSpacing;
    }
}

}  // namespace parlowen
