#include "DoubleClickGuard.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <cstdint>
#include <optional>

namespace parlowen::ui {

namespace {

// The widget a press at `position` in `window` goes to, as the window hands it on.
QWidget* widgetUnder(QObject* window, const QPointF& position) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowHandle() != window) continue;
        QWidget* child = top->childAt(position.toPoint());
        return child ? child : top;
    }
    return nullptr;
}

// Looks at each mouse event once, where Qt hands it to a window, before any widget has it.
class Guard : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWindowType()) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                return press(watched, static_cast<QMouseEvent*>(event));
            case QEvent::MouseButtonDblClick:
                return dropping_.testFlag(static_cast<QMouseEvent*>(event)->button());
            case QEvent::MouseMove: {
                // A button let go where the window never heard of it ends the drop too.
                dropping_ &= static_cast<QMouseEvent*>(event)->buttons();
                return dropping_ != Qt::NoButton;
            }
            case QEvent::MouseButtonRelease: {
                const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
                if (!dropping_.testFlag(button)) return false;
                dropping_ &= ~Qt::MouseButtons(button);
                return true;
            }
            default:
                return false;
        }
    }

  private:
    struct Press {
        Qt::MouseButton button;
        // The X server's time of the press, which the system's interval is about; when the
        // application came to handle it says nothing of how the user clicked.
        std::uint64_t time;
        QPointF global;
        QPointer<QWidget> target;
    };

    bool press(QObject* window, QMouseEvent* event) {
        const Qt::MouseButton button = event->button();
        dropping_ &= ~Qt::MouseButtons(button);
        QWidget* under = widgetUnder(window, event->position());
        if (last_ && secondOfADoubleClick(*last_, *event) && under != last_->target) {
            dropping_ |= button;
            // The first press stays the one the next press is measured from.
            return true;
        }
        last_ = Press{button, event->timestamp(), event->globalPosition(), under};
        return false;
    }

    static bool secondOfADoubleClick(const Press& first, const QMouseEvent& second) {
        if (second.button() != first.button) return false;
        const QStyleHints* hints = QGuiApplication::styleHints();
        // The server's clock is 32 bits wide and wraps.
        const auto elapsed =
            static_cast<std::uint32_t>(second.timestamp()) - static_cast<std::uint32_t>(first.time);
        if (elapsed >= static_cast<std::uint32_t>(hints->mouseDoubleClickInterval())) return false;
        const QPointF moved = second.globalPosition() - first.global;
        const int distance = hints->mouseDoubleClickDistance();
        return std::abs(moved.x()) <= distance && std::abs(moved.y()) <= distance;
    }

    std::optional<Press> last_;
    // Buttons whose press was dropped, until they are let go.
    Qt::MouseButtons dropping_;
};

}  // namespace

void DoubleClickGuard::install() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    qApp->installEventFilter(new Guard(qApp));
}

}  // namespace parlowen::ui
