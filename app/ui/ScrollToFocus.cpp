#include "ScrollToFocus.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>

#include <algorithm>

namespace parlowen::ui {

namespace {

// Every scroll area around `widget`, innermost first, shows it: with the largest block around
// it that fits the view, so that its card or section is seen too ("Copy" with the text it
// copies); a control taller than the view where its text cursor is.
void bringIntoView(QWidget* widget) {
    const int margin = ScrollToFocus::kMargin;
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(w);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(widget)) continue;
        const QSize room = area->viewport()->size() - QSize(2 * margin, 2 * margin);
        const auto rectOf = [&](QWidget* block) {
            return QRect(block->mapTo(area->widget(), QPoint()), block->size());
        };
        // Across, a block as wide as the view fits: the pages scroll only up and down.
        const auto fits = [&](QWidget* block) { return block->height() <= room.height(); };
        if (!fits(widget)) {
            area->ensureWidgetVisible(widget, margin, margin);
            continue;
        }
        QWidget* shown = widget;
        for (QWidget* block = widget->parentWidget(); block != area->widget() && fits(block);
             block = block->parentWidget())
            shown = block;
        const QRect rect = rectOf(shown);
        area->ensureVisible(rect.center().x(), rect.center().y(),
                            std::min(rect.width() / 2 + margin, area->viewport()->width() / 2),
                            rect.height() / 2 + margin);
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
        QPointer<QWidget> widget = static_cast<QWidget*>(watched);
        bringIntoView(widget);
        // Once more when the layouts have settled: a control made just now (a card rebuilt
        // after an action) has its place only then.
        QMetaObject::invokeMethod(
            this,
            [widget] {
                if (widget && widget->hasFocus()) bringIntoView(widget);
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
