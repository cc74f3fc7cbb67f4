#include "TabOrder.hpp"

#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace parlowen::ui {

namespace {

// A widget with a focus proxy passes the focus on: the proxy is the stop.
bool isTabStop(const QWidget* widget) {
    return !widget->focusProxy() && takesTabFocus(widget, nullptr);
}

}  // namespace

bool takesTabFocus(const QWidget* widget, const QWidget* shownWithin) {
    return widget && widget->isVisibleTo(shownWithin) && widget->isEnabled() &&
           (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

QRect readingRect(QWidget* widget, const QWidget* root) {
    QPoint at;
    for (QWidget* w = widget; w && w != root; w = w->parentWidget()) {
        QWidget* viewport = w->parentWidget();
        auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
        // A scroll area's content starts at the top of its viewport, wherever it is scrolled.
        if (!area || area->widget() != w) at += w->pos();
    }
    return QRect(at, widget->size());
}

std::vector<QWidget*> tabStopsInReadingOrder(QWidget* root) {
    struct Stop {
        QWidget* widget;
        QRect rect;
        bool holdsStops = false;  // a scroll area whose content has stops of its own
    };
    std::vector<Stop> stops;
    if (!root) return {};
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->window() == root->window() && isTabStop(widget))
            stops.push_back({widget, readingRect(widget, root)});
    }
    for (Stop& stop : stops) {
        stop.holdsStops = std::any_of(stops.begin(), stops.end(), [&](const Stop& other) {
            return other.widget != stop.widget && stop.widget->isAncestorOf(other.widget);
        });
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](const Stop& a, const Stop& b) { return a.rect.top() < b.rect.top(); });
    // A row is the first stop not yet placed and every later one that starts above its middle
    // (a button beside a taller field); within a row, left to right. A stop that holds others
    // is a row of its own, before what it holds.
    std::vector<QWidget*> ordered;
    ordered.reserve(stops.size());
    for (auto row = stops.begin(); row != stops.end();) {
        const int middle = row->rect.center().y();
        auto end = std::next(row);
        while (!row->holdsStops && end != stops.end() && !end->holdsStops &&
               end->rect.top() <= middle)
            ++end;
        std::stable_sort(
            row, end, [](const Stop& a, const Stop& b) { return a.rect.left() < b.rect.left(); });
        for (auto it = row; it != end; ++it) ordered.push_back(it->widget);
        row = end;
    }
    return ordered;
}

}  // namespace parlowen::ui
