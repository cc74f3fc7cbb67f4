/*
 * Exposes the self-drawn prompt menu to assistive technology. A factory, installed once, builds a
 * list interface for MenuExpandedView and an item interface for each MenuPromptItem. Both read
 * names, rectangles and states from the view whenever they are asked. The menu_accessibility
 * functions turn view changes into Qt accessibility events, and each returns at once while
 * QAccessible is inactive.
 */
#include "MenuAccessibility.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QWindow>

#include "MenuExpandedView.hpp"
#include "MenuOverlayState.hpp"

namespace parlowen {

// Parented to the view, so any rows still in its list are deleted along with it.
MenuPromptItem::MenuPromptItem(MenuExpandedView* view, int index)
    : QObject(view), view_(view), index_(index) {}

namespace {

// The menu: a list of the prompts, read from the view's state when asked.
class PromptListInterface : public QAccessibleWidget {
  public:
    explicit PromptListInterface(MenuExpandedView* view)
        : QAccessibleWidget(view, QAccessible::List) {}

    MenuExpandedView* view() const { return static_cast<MenuExpandedView*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return menu_accessibility::listName();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return view()->rowCount(); }
    QAccessibleInterface* child(int index) const override {
        QObject* row = view()->accessibleRow(index);
        return row ? QAccessible::queryAccessibleInterface(row) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* row = child ? qobject_cast<MenuPromptItem*>(child->object()) : nullptr;
        // Accepts only a row of this same view whose index is still below the current count;
        // anything else gives -1.
        return row && row->view() == view() && row->index() < childCount() ? row->index() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // Qt passes screen coordinates; mapping them into the view lets them be tested against
        // rowRect.
        const QPoint at = view()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < childCount(); ++i) {
            if (view()->rowRect(i).contains(at)) return child(i);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const MenuOverlayState* state = view()->menuState();
        // A hidden menu reports no focused child; a visible one reports its highlighted row.
        return state && view()->isVisible() ? child(state->selectedIndex()) : nullptr;
    }
};

// One prompt: its name, its row on screen, highlighted (selected and focused) and active
// (checked).
class PromptItemInterface : public QAccessibleObject {
  public:
    explicit PromptItemInterface(MenuPromptItem* row) : QAccessibleObject(row) {}

    MenuPromptItem* row() const { return static_cast<MenuPromptItem*>(object()); }
    MenuExpandedView* view() const { return row() ? row()->view() : nullptr; }

    bool isValid() const override {
        // A row object can exist while its index is past the view's current item count; such a row
        // counts as invalid.
        return QAccessibleObject::isValid() && view() && row()->index() < view()->rowCount();
    }
    QWindow* window() const override { return view() ? view()->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return view() ? QAccessible::queryAccessibleInterface(view()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) return {};
        return view()->rowName(row()->index());
    }
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = view()->rowRect(row()->index());
        // rowRect is in view coordinates, but the bridge expects screen coordinates, so the
        // top-left is mapped and the size kept.
        return QRect(view()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const MenuOverlayState* menu = view()->menuState();
        const int index = row()->index();
        s.invisible = !view()->isVisible();
        s.selectable = true;
        s.focusable = true;
        s.checkable = true;
        s.selected = menu && index == menu->selectedIndex();
        // Focus follows selection, but only while the menu is visible, matching focusChild.
        s.focused = s.selected && view()->isVisible();
        s.checked = menu && index == menu->activeIndex();
        return s;
    }
};

// Qt passes the class name of the object that needs an interface; a null result leaves that object
// to other factories and to Qt's own interfaces.
QAccessibleInterface* menuAccessibleInterfaces(const QString& className, QObject* object) {
    if (className == QLatin1String(MenuExpandedView::staticMetaObject.className())) {
        if (auto* view = qobject_cast<MenuExpandedView*>(object))
            return new PromptListInterface(view);
    }
    if (className == QLatin1String(MenuPromptItem::staticMetaObject.className())) {
        if (auto* row = qobject_cast<MenuPromptItem*>(object)) return new PromptItemInterface(row);
    }
    return nullptr;
}

// A null row, such as an index outside the rows, sends nothing.
void sendMenuRowStates(QObject* row, QAccessible::State changed) {
    if (row == nullptr) return;
    QAccessibleStateChangeEvent event(row, changed);
    QAccessible::updateAccessibility(&event);
}

void focusMenuRow(MenuExpandedView* view, int index) {
    QObject* row = view->accessibleRow(index);
    // Only a visible menu moves focus, so a hidden menu never pulls a screen reader to it.
    if (row == nullptr || !view->isVisible()) return;
    QAccessibleEvent focus(row, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
}

}  // namespace

namespace menu_accessibility {

QString listName() { return QObject::tr("Prompts"); }

void install() {
    // A function-local static is initialised once per process, so constructing many views installs
    // the factory only once.
    static const bool installed = [] {
        QAccessible::installFactory(menuAccessibleInterfaces);
        return true;
    }();
    (void)installed;
}

void highlightMoved(MenuExpandedView* view, int from, int to) {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.selected = true;
    changed.focused = true;
    // Moving from row 1 to row 2 sends state changes for both rows (1 loses selected and focused,
    // 2 gains them), then a Selection event on row 2, then Focus on row 2 if the menu is visible.
    sendMenuRowStates(view->accessibleRow(from), changed);
    sendMenuRowStates(view->accessibleRow(to), changed);
    if (QObject* row = view->accessibleRow(to)) {
        QAccessibleEvent selection(row, QAccessible::Selection);
        QAccessible::updateAccessibility(&selection);
    }
    focusMenuRow(view, to);
}

void activeMoved(MenuExpandedView* view, int from, int to) {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.checked = true;
    // Only the checked flag moves, and no focus event follows: moving from 0 to 3 sends one state
    // change each for rows 0 and 3.
    sendMenuRowStates(view->accessibleRow(from), changed);
    sendMenuRowStates(view->accessibleRow(to), changed);
}

void rowAdded(MenuPromptItem* row) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent event(row, QAccessible::ObjectCreated);
    QAccessible::updateAccessibility(&event);
}

void rowRemoved(MenuPromptItem* row) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent event(row, QAccessible::ObjectDestroyed);
    QAccessible::updateAccessibility(&event);
}

void shown(MenuExpandedView* view) {
    if (!QAccessible::isActive() || view->menuState() == nullptr) return;
    focusMenuRow(view, view->menuState()->selectedIndex());
}

}  // namespace menu_accessibility
}  // namespace parlowen
