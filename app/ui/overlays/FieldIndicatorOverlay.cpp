/*
 * Shows a red dot window centred on a field's top-left corner. The window is created by the first
 * show call that has both a frame and a screen, then reused: later calls move and show it, and
 * orderOut only hides it.
 */
#include "ui/overlays/FieldIndicatorOverlay.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QScreen>

#include "notch/NotchController.hpp"

namespace parlowen {
namespace {

class DotWindow final : public QWidget {
  public:
    // Window flags and setup come from the notch helpers; the fixed size keeps the mask and the
    // painted ellipse equal to kDiameter.
    DotWindow() : QWidget(nullptr, platform::notch::overlayWindowFlags()) {
        platform::notch::makeOverlayWindow(*this);
        setWindowTitle(QStringLiteral("Parlowen field indicator"));
        setFixedSize(FieldIndicatorOverlay::kDiameter, FieldIndicatorOverlay::kDiameter);
        // A round window without needing a compositor.
        setMask(QRegion(0, 0, FieldIndicatorOverlay::kDiameter, FieldIndicatorOverlay::kDiameter,
                        QRegion::Ellipse));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The mask already cuts away the corners, so only the ellipse is ever visible.
        painter.fillRect(rect(), Qt::transparent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 59, 48));  // the desktop's alert red
        painter.drawEllipse(rect());
    }
};

}  // namespace

FieldIndicatorOverlay::FieldIndicatorOverlay() = default;
FieldIndicatorOverlay::~FieldIndicatorOverlay() = default;

void FieldIndicatorOverlay::show(const std::optional<FieldFrame>& frame) {
    if (!frame) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    if (!window_) window_ = std::make_unique<DotWindow>();
    // Accessibility frames are in device pixels; window positions in Qt's logical ones.
    const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
    const int half = kDiameter / 2;
    window_->move(static_cast<int>(frame->x / ratio) - half,
                  static_cast<int>(frame->y / ratio) - half);
    window_->show();
    window_->raise();
}

// Hides only; before the first successful show there is no window and nothing happens.
void FieldIndicatorOverlay::orderOut() {
    if (window_) window_->hide();
}

}  // namespace parlowen
