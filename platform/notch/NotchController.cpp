#include "notch/NotchController.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace platform::notch {

namespace {

// Black around the content on every side, and the radius of the panel's lower corners.
constexpr int kPadding = 20;
constexpr int kCornerRadius = 14;

// The panel window: black, flush with the top edge of the screen, lower corners rounded.
class PanelWindow : public QWidget {
  public:
    PanelWindow() : QWidget(nullptr, overlayWindowFlags()) {
        makeOverlayWindow(*this);
        setAutoFillBackground(false);
        setWindowTitle(QStringLiteral("Parlowen overlay"));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), Qt::black);
    }

    void resizeEvent(QResizeEvent*) override {
        // Squared top (it meets the screen edge), rounded bottom: the shape of a notch.
        QPainterPath path;
        const QRectF r = rect();
        path.moveTo(r.topLeft());
        path.lineTo(r.topRight());
        path.lineTo(r.right(), r.bottom() - kCornerRadius);
        path.quadTo(r.bottomRight(), QPointF(r.right() - kCornerRadius, r.bottom()));
        path.lineTo(r.left() + kCornerRadius, r.bottom());
        path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - kCornerRadius));
        path.closeSubpath();
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
};

}  // namespace

Qt::WindowFlags overlayWindowFlags() {
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint;
}

void makeOverlayWindow(QWidget& window) {
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.setAttribute(Qt::WA_TransparentForMouseEvents);
    window.setFocusPolicy(Qt::NoFocus);
}

NotchController::NotchController(HoverBehavior hover, NotchStyle style, NotchContents contents,
                                 QObject* parent)
    : QObject(parent), hover_(hover), style_(style), window_(std::make_unique<PanelWindow>()) {
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (contents.expanded) {
        std::unique_ptr<QWidget> expanded = contents.expanded();
        if (expanded) {
            expanded_ = expanded.release();
            layout->addWidget(expanded_, 0, Qt::AlignCenter);
        }
    }
    // The compact contents sit at the two ends of a row as wide as the expanded content, as
    // they would beside a notch; the row replaces the expanded content while compact.
    compactRow_ = new QWidget(window_.get());
    compactRow_->setObjectName(QStringLiteral("compactContent"));
    auto* row = new QHBoxLayout(compactRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const ContentBuilder* build : {&contents.compactLeading, &contents.compactTrailing}) {
        if (*build) {
            if (std::unique_ptr<QWidget> content = (*build)()) row->addWidget(content.release());
        }
        if (build == &contents.compactLeading) row->addStretch(1);
    }
    compactRow_->hide();
    layout->addWidget(compactRow_, 0, Qt::AlignCenter);
}

NotchController::~NotchController() = default;

QWidget* NotchController::window() const { return window_.get(); }

QWidget* NotchController::expandedContent() const { return expanded_; }

QRect NotchController::placement(const QRect& screenGeometry, const QSize& panelSize) {
    const int x = screenGeometry.x() + (screenGeometry.width() - panelSize.width()) / 2;
    return QRect(QPoint(x, screenGeometry.y()), panelSize);
}

void NotchController::expand(QScreen* screen, std::function<void(bool)> completion) {
    enqueue({State::expanded, screen, std::move(completion)});
}

void NotchController::compact(QScreen* screen, std::function<void(bool)> completion) {
    enqueue({State::compact, screen, std::move(completion)});
}

void NotchController::hide(std::function<void()> completion) {
    std::function<void(bool)> done;
    if (completion) done = [completion = std::move(completion)](bool) { completion(); };
    enqueue({State::hidden, nullptr, std::move(done)});
}

void NotchController::enqueue(Request request) {
    queue_.push_back(std::move(request));
    if (!running_) runNext();
}

void NotchController::runNext() {
    if (queue_.empty()) {
        running_ = false;
        return;
    }
    running_ = true;
    bool done = true;
    const Request& request = queue_.front();
    if (request.target != State::hidden) {
        if (request.screen) {
            const bool compact = request.target == State::compact;
            if (expanded_) {
                // The compact row keeps the expanded panel's width, so the panel does not jump.
                compactRow_->setFixedWidth(expanded_->sizeHint().width());
                expanded_->setVisible(!compact);
            }
            compactRow_->setVisible(compact);
            window_->adjustSize();
            window_->setGeometry(placement(request.screen->geometry(), window_->sizeHint()));
            window_->show();
            window_->raise();  // above windows opened since it was last shown
            state_ = request.target;
        } else {
            done = false;
        }
    } else {
        window_->hide();
        state_ = State::hidden;
    }
    // Completion comes one event-loop turn later, after the window system has the change;
    // the next request waits for it, so completions run in request order.
    QTimer::singleShot(0, this, [this, done] {
        Request finished = std::move(queue_.front());
        queue_.pop_front();
        if (finished.completion) finished.completion(done);
        runNext();
    });
}

}  // namespace platform::notch
