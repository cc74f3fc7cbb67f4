#include "FocusRing.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

#include <functional>

#include "ui/ViewStyle.hpp"

namespace parlowen::ui {

namespace {

QPointer<FocusRing>& ring() {
    static QPointer<FocusRing> shown;
    return shown;
}

// Routes focus-in events by Tab to the ring, and clicks away from it. A focus the program
// moves while the ring is shown (a card handing it on after Space pressed its button) keeps the
// ring: the user is still at the keyboard.
class FocusWatcher : public QObject {
  public:
    using QObject::QObject;
    std::function<void(QWidget*)> onTabFocus;
    std::function<void()> onClick;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            auto* widget = static_cast<QWidget*>(watched);
            const bool byKeyboard = reason == Qt::TabFocusReason ||
                                    reason == Qt::BacktabFocusReason ||
                                    (reason == Qt::OtherFocusReason && FocusRing::current());
            if (byKeyboard && !widget->isWindow()) {
                onTabFocus(widget);
            } else if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                onClick();
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            onClick();
        }
        return false;
    }
};

}  // namespace

void FocusRing::install() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    auto* watcher = new FocusWatcher(qApp);
    watcher->onTabFocus = [](QWidget* widget) {
        QWidget* window = widget->window();
        if (!ring() || ring()->parentWidget() != window) {
            delete ring().data();
            ring() = new FocusRing(window);
        }
        ring()->follow(widget);
    };
    watcher->onClick = [] {
        if (ring()) ring()->follow(nullptr);
    };
    qApp->installEventFilter(watcher);
}

FocusRing* FocusRing::current() { return ring() && ring()->isVisible() ? ring().data() : nullptr; }

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
    setObjectName("focusRing");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void FocusRing::follow(QWidget* widget) {
    for (QWidget* w = target_; w && w != parentWidget(); w = w->parentWidget())
        w->removeEventFilter(this);
    target_ = widget;
    if (!target_) {
        hide();
        return;
    }
    // Moves of the widget or of anything it sits in (a scrolled list) move the ring too.
    for (QWidget* w = target_; w && w != parentWidget(); w = w->parentWidget())
        w->installEventFilter(this);
    place();
}

void FocusRing::place() {
    if (!target_ || !target_->isVisible()) {
        hide();
        return;
    }
    const int margin = kLine + kGap;
    const QPoint origin = target_->mapTo(parentWidget(), QPoint());
    setGeometry(QRect(origin, target_->size()).adjusted(-margin, -margin, margin, margin));
    show();
    raise();
    update();
}

bool FocusRing::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        default:
            break;
    }
    return false;
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The accent, moved away from the window's lightness until it stands out at 3:1 from
    // everything the ring goes around on: the window, cards in the base colour, and cards
    // tinted in the system colours. Darkening alone sinks it into a dark window.
    const QColor window = palette().color(QPalette::Window);
    const QColor base = palette().color(QPalette::Base);
    const auto card = [](const QColor& beneath, const QColor& tint) {
        return mixed(beneath, tint, 0.1);
    };
    const QColor colour = readableMarkColor(
        palette().color(QPalette::Active, QPalette::Highlight), this,
        {card(window, kBlue), card(base, kBlue), card(window, kGreen), card(base, kGreen),
         card(window, kOrange), card(base, kOrange), card(window, kRed), card(base, kRed)});
    painter.setPen(QPen(colour, kLine));
    painter.setBrush(Qt::NoBrush);
    const qreal half = kLine / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 5, 5);
}

}  // namespace parlowen::ui
