/*
 * Drives the prompt menu panel: it copies prompt names and the checked row from the store into a
 * shared MenuOverlayState, and asks a notch controller to expand or hide a panel whose expanded
 * view reads that state. show() counts a pending expansion and returns, and the controller's
 * callback later marks the menu visible or reports failure. Every failure to show goes through
 * failShow, which clears the hotkey manager's menu flag.
 */
#include "MenuOverlayManager.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "MenuCompactView.hpp"
#include "MenuExpandedView.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "prompts/NamedPromptStore.hpp"

namespace parlowen {

namespace notch = platform::notch;

namespace {
const std::string kCategory = "Overlay";
}

MenuOverlayManager::MenuOverlayManager(QObject* parent)
    : MenuOverlayManager(Dependencies{}, parent) {}

// Empty dependencies fall back to the debug log sink and the system's first screen; the controller
// factory's fallback is chosen inside makeController.
MenuOverlayManager::MenuOverlayManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      log_(dependencies.log ? std::move(dependencies.log) : debugLogSink()),
      screen_(dependencies.screen ? std::move(dependencies.screen)
                                  : ScreenSource(NotchOverlayManager::firstScreen)),
      menuState_(new MenuOverlayState(this)) {
    // The view factory holds the state through a guarded pointer that turns null if the state
    // object is deleted.
    QPointer<MenuOverlayState> state = menuState_;
    controller_ = NotchOverlayManager::makeController(
        dependencies.controller, {[state] { return std::make_unique<MenuExpandedView>(state); },
                                  [] { return std::make_unique<MenuCompactLeadingView>(); },
                                  [] { return std::make_unique<MenuCompactTrailingView>(); }});
}

MenuOverlayManager::~MenuOverlayManager() = default;

void MenuOverlayManager::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

void MenuOverlayManager::setVisible(bool visible) {
    isVisible_ = visible;
    emit isVisibleChanged();
}

void MenuOverlayManager::setHotkeyManager(GlobalHotkeyManager* hotkeyManager) {
    hotkeyManager_ = hotkeyManager;
}

void MenuOverlayManager::updateItems(const NamedPromptStore& store) {
    std::vector<std::string> names;
    std::optional<int> active;
    const auto& prompts = store.prompts();
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        names.push_back(prompts[i].name);
        // Only the first prompt whose id matches is checked: with ids a, b, b and b active, the
        // active index is 1.
        if (!active && prompts[i].id == store.activePromptID()) active = static_cast<int>(i);
    }
    menuState_->setItems(std::move(names));
    // No match, or an empty store, checks row 0.
    menuState_->setActiveIndex(active.value_or(0));
}

void MenuOverlayManager::failShow(const std::string& message) {
    log(LogSinkLevel::error, message);
    // The menu keys are held from other applications only while a menu is on screen: release
    // them now, and once more after this turn of the event loop, in case the caller marks the
    // menu open right after asking for it.
    releaseMenuKeys();
    QPointer<MenuOverlayManager> self = this;
    QTimer::singleShot(0, this, [self] {
        // The deferred release is skipped when, by then, the menu is visible or another show is
        // pending, so it cannot undo a later open that succeeded.
        if (self && !self->isVisible_ && self->pendingShows_ == 0) self->releaseMenuKeys();
    });
    emit showFailed();
}

void MenuOverlayManager::releaseMenuKeys() {
    // The flag is cleared only when it is set and the manager still exists, as the guarded pointer
    // turns null once the manager is destroyed.
    if (hotkeyManager_ && hotkeyManager_->isMenuOpen()) hotkeyManager_->setMenuOpen(false);
}

bool MenuOverlayManager::show() {
    if (!controller_) {
        failShow("Menu notch not initialized");
        return false;
    }
    QScreen* screen = screen_();
    if (!screen) {
        failShow("Menu notch not shown: no screen");
        return false;
    }
    // Each open starts with the highlight on the checked row.
    menuState_->setSelectedIndex(menuState_->activeIndex());
    // Counted before expand and dropped first in the callback, so failShow's deferred release can
    // see that an expansion is still in flight.
    ++pendingShows_;
    QPointer<MenuOverlayManager> self = this;
    controller_->expand(screen, [self](bool shown) {
        if (!self) return;
        --self->pendingShows_;
        if (!shown) {
            // The screen went away before the panel could open.
            self->failShow("Menu notch not shown: no screen");
            return;
        }
        self->setVisible(true);
        self->log(LogSinkLevel::debug, "Menu notch expanded");
    });
    return true;
}

void MenuOverlayManager::hide() {
    if (!controller_) return;
    QPointer<MenuOverlayManager> self = this;
    controller_->hide([self] {
        if (!self) return;
        self->setVisible(false);
        self->log(LogSinkLevel::debug, "Menu notch hidden");
    });
}

}  // namespace parlowen
