#include "ScrollToFocus.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace parlowen::ui {

namespace {

// Every scroll area around `widget`, innermost first, shows it: with the largest block around
// it that fits the view, so that its card or section is seen too ("Copy" with the text it
// copies); a control taller than the view where its text cursor is. Whether any view moved.
bool bringIntoView(QWidget* widget) {
    const int margin = ScrollToFocus::kMargin;
    bool moved = false;
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(w);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(widget)) continue;
        const QPoint before(area->horizontalScrollBar()->value(),
                            area->verticalScrollBar()->value());
        const QSize room = area->viewport()->size() - QSize(2 * margin, 2 * margin);
        const auto rectOf = [&](QWidget* block) {
            return QRect(block->mapTo(area->widget(), QPoint()), block->size());
        };
        // Across, a block as wide as the view fits: the pages scroll only up and down.
        const auto fits = [&](QWidget* block) { return block->height() <= room.height(); };
        if (!fits(widget)) {
            area->ensureWidgetVisible(widget, margin, margin);
        } else {
            QWidget* shown = widget;
            for (QWidget* block = widget->parentWidget(); block != area->widget() && fits(block);
                 block = block->parentWidget())
                shown = block;
            const QRect rect = rectOf(shown);
            area->ensureVisible(rect.center().x(), rect.center().y(),
                                std::min(rect.width() / 2 + margin, area->viewport()->width() / 2),
                                rect.height() / 2 + margin);
        }
        moved = moved || before != QPoint(area->horizontalScrollBar()->value(),
                                          area->verticalScrollBar()->value());
    }
    return moved;
}

// Scrolls `widget` into view once the layouts are done, again and again while scrolling moves
// it: a page that builds its content as it comes into view can grow above the control, and the
// control then lies further down than the view was scrolled to.
void followIntoView(const QPointer<QWidget>& widget) {
    for (int pass = 0; pass < 100; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (!widget || !widget->hasFocus() || !bringIntoView(widget)) return;
    }
}

class FocusScroller : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
        switch (static_cast<QFocusEvent*>(event)->reason()) {
            case Qt::TabFocusReason:
            case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason:
            case Qt::OtherFocusReason:
                break;
            default:
                return false;
        }
        // Never here and now: the focus also moves while a page takes its list apart (a
        // control hidden, disabled or deleted hands it on), and a scroll makes pages build
        // their content, which must not run inside such a rebuild. Scrolled once the event
        // that moved the focus is done, when the control made just now (a card rebuilt after
        // an action) has its place too.
        QMetaObject::invokeMethod(
            this, [widget = QPointer<QWidget>(static_cast<QWidget*>(watched))] {
                followIntoView(widget);
            },
            Qt::QueuedConnection);
        return false;
    }
};

}  // namespace

void ScrollToFocus::install() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    qApp->installEventFilter(new FocusScroller(qApp));
}

}  // namespace parlowen::ui
