/*
 * Runs the recording overlay: it owns the audio level state and a notch controller built from
 * three view factories, and turns expand, compact and hide requests into asynchronous controller
 * calls. Visibility changes only in the controller's callbacks, each guarded against the manager
 * having been destroyed first. Hiding also drops the level to zero.
 */
#include "NotchOverlayManager.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "NotchCompactLeadingView.hpp"
#include "NotchCompactTrailingView.hpp"
#include "NotchExpandedView.hpp"

namespace parlowen {

namespace notch = platform::notch;

namespace {
const std::string kCategory = "Overlay";
}

QScreen* NotchOverlayManager::firstScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // nullptr when the system lists no screen, which each caller here treats as a failure to show.
    return screens.isEmpty() ? nullptr : screens.front();
}

NotchOverlayManager::NotchOverlayManager(QObject* parent)
    : NotchOverlayManager(Dependencies{}, parent) {}

NotchOverlayManager::NotchOverlayManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      log_(dependencies.log ? std::move(dependencies.log) : debugLogSink()),
      screen_(dependencies.screen ? std::move(dependencies.screen) : ScreenSource(firstScreen)),
      audioState_(new NotchAudioState(this)) {
    QPointer<NotchAudioState> state = audioState_;
    controller_ = makeController(dependencies.controller,
                                 {[state] { return std::make_unique<NotchExpandedView>(state); },
                                  [] { return std::make_unique<NotchCompactLeadingView>(); },
                                  [] { return std::make_unique<NotchCompactTrailingView>(); }});
}

std::unique_ptr<notch::NotchController> NotchOverlayManager::makeController(
    const ControllerFactory& factory, notch::NotchContents contents) {
    // A supplied factory's result is returned as is, even null; callers check controller_ before
    // each use.
    if (factory) {
        return factory(notch::HoverBehavior::all, notch::NotchStyle::automatic,
                       std::move(contents));
    }
    return std::make_unique<notch::NotchController>(
        notch::HoverBehavior::all, notch::NotchStyle::automatic, std::move(contents));
}

NotchOverlayManager::~NotchOverlayManager() = default;

void NotchOverlayManager::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

void NotchOverlayManager::setVisible(bool visible) {
    isVisible_ = visible;
    emit isVisibleChanged();
}

void NotchOverlayManager::expand() {
    if (!controller_) {
        // A missing controller is logged as an error, a missing screen only as a warning.
        log(LogSinkLevel::error, "Notch not initialized");
        return;
    }
    QScreen* screen = screen_();
    if (!screen) {
        log(LogSinkLevel::warning, "Notch not shown: no screen");
        return;
    }
    QPointer<NotchOverlayManager> self = this;
    controller_->expand(screen, [self](bool shown) {
        if (!self) return;
        // A failed expansion is only logged; no signal reports it.
        if (!shown) {
            self->log(LogSinkLevel::warning, "Notch not shown: no screen");
            return;
        }
        self->setVisible(true);
        self->log(LogSinkLevel::debug, "Notch expanded");
    });
}

void NotchOverlayManager::compact() {
    // Every failure here returns silently, without a log entry.
    if (!controller_) return;
    QScreen* screen = screen_();
    if (!screen) return;
    QPointer<NotchOverlayManager> self = this;
    controller_->compact(screen, [self](bool shown) {
        if (!self || !shown) return;
        self->setVisible(true);
        self->log(LogSinkLevel::debug, "Notch compact");
    });
}

void NotchOverlayManager::hide() {
    if (!controller_) return;
    QPointer<NotchOverlayManager> self = this;
    controller_->hide([self] {
        if (!self) return;
        self->setVisible(false);
        // Reset after hiding so the bars and dot start from rest at the next open; setLevel
        // notifies even when the level is already zero.
        self->audioState_->setLevel(0.0f);
        self->log(LogSinkLevel::debug, "Notch hidden");
    });
}

}  // namespace parlowen
