#pragma once
// Drives a window as its user does, through the X server: the pointer clicks where a control is
// on screen and the keyboard types into the window that has the input focus, so the focus moves
// as it does for a user (a widget's click() or a QTest key sent to a widget skips that). Each
// call waits until the window has handled what it sent. Needs the test's private X server.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "x11/X11TestSupport.hpp"

namespace parlowen::testing {

class UserHands {
  public:
    UserHands() { qApp->installEventFilter(&counter_); }
    ~UserHands() { qApp->removeEventFilter(&counter_); }
    UserHands(const UserHands&) = delete;
    UserHands& operator=(const UserHands&) = delete;

    bool ok() const { return keyboard_.ok() && pointer_.ok(); }

    // Shows `window`, gives it the input focus and waits until it is the active window.
    static ::testing::AssertionResult bringUp(QWidget* window) {
        window->show();
        if (!QTest::qWaitForWindowExposed(window))
            return ::testing::AssertionFailure() << "the window never showed";
        window->activateWindow();
        if (!QTest::qWaitFor([&] { return window->isActiveWindow(); }, 10000))
            return ::testing::AssertionFailure() << "the window never became active";
        return ::testing::AssertionSuccess();
    }

    // A left click in the middle of `target`, or at `at` inside it; its press held back by
    // the X server `delayMs` after the server's last event.
    ::testing::AssertionResult click(QWidget* target, std::optional<QPoint> at = std::nullopt,
                                     unsigned long delayMs = 0) {
        if (!target || !target->isVisible())
            return ::testing::AssertionFailure() << "nothing shown to click";
        const QPoint global = target->mapToGlobal(at.value_or(target->rect().center()));
        countFirst();
        const int before = counter_.releases;
        pointer_.moveTo(global.x(), global.y());
        pointer_.press(1, std::max(delayMs, atRest()));
        pointer_.release(1);
        return arrived([&] { return counter_.releases > before; }, "the click");
    }

    // Two left clicks in the middle of `target`, or at `at` inside it, the second press `gapMs`
    // after the first by the X server's clock (a little more: the server's own turnaround);
    // waits until both releases reached the window, whatever the window made of them.
    ::testing::AssertionResult doubleClick(QWidget* target, unsigned long gapMs,
                                           std::optional<QPoint> at = std::nullopt) {
        if (!target || !target->isVisible())
            return ::testing::AssertionFailure() << "nothing shown to double-click";
        const QPoint global = target->mapToGlobal(at.value_or(target->rect().center()));
        countFirst();
        const int before = counter_.releases;
        pointer_.moveTo(global.x(), global.y());
        pointer_.press(1, atRest());
        pointer_.release(1);
        pointer_.press(1, gapMs);
        pointer_.release(1);
        return arrived([&] { return counter_.releases >= before + 2; }, "the double-click");
    }

    // The next press comes a double-click interval after the last, as the first one does.
    void comeToRest() { pressed_ = false; }

    // The X server's times of the presses that reached a window, in order.
    const std::vector<std::uint64_t>& pressTimes() const { return counter_.pressTimes; }

    // Turns the wheel by `notches` over the middle of `target`: down, or up. Each notch is
    // waited for.
    ::testing::AssertionResult wheel(QWidget* target, int notches, bool down = true) {
        if (!target || !target->isVisible())
            return ::testing::AssertionFailure() << "nothing shown to scroll";
        const QPoint global = target->mapToGlobal(target->rect().center());
        pointer_.moveTo(global.x(), global.y());
        // The X server's wheel is buttons 4 (up) and 5 (down), a notch per press.
        const unsigned button = down ? 5 : 4;
        countFirst();
        for (int i = 0; i < notches; ++i) {
            const int before = counter_.notches;
            pointer_.press(button);
            pointer_.release(button);
            auto turned = arrived([&] { return counter_.notches > before; }, "the wheel");
            if (!turned) return turned;
        }
        return ::testing::AssertionSuccess();
    }

    // Presses and releases the key of that X keysym name ("Tab", "space", "Down"), with the
    // modifiers named in `held` down meanwhile ("Shift_L").
    ::testing::AssertionResult key(const std::string& name,
                                   std::initializer_list<const char*> held = {}) {
        countFirst();
        const int before = counter_.keyReleases;
        for (const char* modifier : held) keyboard_.down(modifier);
        keyboard_.tap(name);
        for (const char* modifier : held) keyboard_.up(modifier);
        const int expected = before + 1 + static_cast<int>(held.size());
        return arrived([&] { return counter_.keyReleases >= expected; }, name);
    }

    // Tab (or Shift+Tab) until `target` has the focus, at most `limit` times.
    ::testing::AssertionResult tabTo(QWidget* target, bool backwards = false, int limit = 100) {
        for (int i = 0; i < limit; ++i) {
            if (target->hasFocus()) return ::testing::AssertionSuccess();
            auto pressed = backwards ? key("Tab", {"Shift_L"}) : key("Tab");
            if (!pressed) return pressed;
        }
        if (target->hasFocus()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "Tab never reached " << target->objectName().toStdString();
    }

  private:
    struct Counter : QObject {
        int releases = 0;
        int keyReleases = 0;
        // Wheel notches, counted by their angle, should Qt merge the events of several.
        int notches = 0;
        std::vector<std::uint64_t> pressTimes;
        bool eventFilter(QObject* watched, QEvent* event) override {
            // Counted once per event, where Qt hands it to the window.
            if (watched->isWindowType()) {
                if (event->type() == QEvent::MouseButtonPress)
                    pressTimes.push_back(static_cast<QMouseEvent*>(event)->timestamp());
                if (event->type() == QEvent::MouseButtonRelease) ++releases;
                if (event->type() == QEvent::KeyRelease) ++keyReleases;
                if (event->type() == QEvent::Wheel)
                    notches += std::abs(static_cast<QWheelEvent*>(event)->angleDelta().y()) / 120;
            }
            return false;
        }
    };

    // Hands start at rest: their first press comes a double-click interval after any press
    // before them (an earlier test's), of which it is no second press. The X server holds it
    // back from its last event, so it is so whatever the load here.
    unsigned long atRest() {
        if (pressed_) return 0;
        pressed_ = true;
        return static_cast<unsigned long>(QApplication::doubleClickInterval());
    }

    // The application's filters run the latest installed first, and one of the application's
    // own may drop an event (a double-click's second press): the counter goes before them.
    void countFirst() { qApp->installEventFilter(&counter_); }

    static ::testing::AssertionResult arrived(const std::function<bool()>& done,
                                              const std::string& what) {
        if (QTest::qWaitFor(done, 10000)) {
            // What the event set off inside the page (posted layouts, queued hand-backs).
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << what << " never reached the window";
    }

    Keyboard keyboard_;
    Pointer pointer_;
    Counter counter_;
    bool pressed_ = false;
};

// The control with the keyboard focus is one the user sees: shown, in `window`, and inside the
// visible part of every scroll area around it.
inline ::testing::AssertionResult focusInSight(QWidget* window) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return ::testing::AssertionFailure() << "nothing has the focus";
    const std::string name =
        focus->metaObject()->className() + std::string(" ") + focus->objectName().toStdString();
    if (!focus->isVisible()) return ::testing::AssertionFailure() << name << " is hidden";
    if (focus->window() != window)
        return ::testing::AssertionFailure() << name << " is in another window";
    const QRect inWindow(focus->mapTo(window, QPoint()), focus->size());
    if (!window->rect().contains(inWindow))
        return ::testing::AssertionFailure() << name << " lies outside the window";
    for (QWidget* w = focus->parentWidget(); w; w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w);
        if (!area || !area->viewport()->isAncestorOf(focus)) continue;
        const QRect at(focus->mapTo(area->viewport(), QPoint()), focus->size());
        if (!area->viewport()->rect().contains(at))
            return ::testing::AssertionFailure()
                   << name << " at y = " << at.y() << " lies outside a view "
                   << area->viewport()->height() << " high";
    }
    return ::testing::AssertionSuccess() << name;
}

// focusInSight once the focus has settled (the view scrolls to it right after it moved).
inline ::testing::AssertionResult focusComesIntoSight(QWidget* window) {
    (void)QTest::qWaitFor([&] { return bool(focusInSight(window)); }, 10000);
    return focusInSight(window);
}

}  // namespace parlowen::testing
