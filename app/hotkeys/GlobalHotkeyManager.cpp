/*
 * Turns global key events from a KeyEventTap into HotkeyEvent signals. Holding every key of the
 * push-to-talk preset starts a recording, and releasing a watched key ends it. The action preset
 * fires runTextAction once per press, right Command plus right Option toggles the menu, and while
 * the menu is open the arrows, Return and Escape drive it. Tap callbacks may run off the main
 * thread: they change key state under pressedKeysLock_ and the recording flag under
 * isRecordingLock_, and post signals and property changes to the main queue through onMain.
 * Presets are read from and written to StringDefaults.
 */
#include "hotkeys/GlobalHotkeyManager.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <algorithm>

#include "input/Accessibility.hpp"
#include "input/KeyCodeMap.hpp"
#include "input/XInputKeyEventTap.hpp"
#include "ui/MainQueue.hpp"

namespace parlowen {
namespace {

namespace input = platform::input;

const std::string category = "Hotkey";
const std::string presetKey = "hotkeyPreset";
const std::string actionPresetKey = "actionHotkeyPreset";

bool containsAll(const GlobalHotkeyManager::KeySet& haystack,
                 const GlobalHotkeyManager::KeySet& needles) {
    // std::includes needs both ranges sorted in the same order. An empty `needles` set counts as
    // contained.
    return std::includes(haystack.begin(), haystack.end(), needles.begin(), needles.end());
}

HotkeyPreset storedPreset(const StringDefaults& defaults, const std::string& key,
                          HotkeyPreset fallback) {
    // A missing reader, a missing value or an unrecognized raw value all give the fallback.
    if (!defaults.read) return fallback;
    const auto raw = defaults.read(key);
    if (!raw) return fallback;
    return hotkeyPresetFromRawValue(*raw).value_or(fallback);
}

}  // namespace

GlobalHotkeyManager::GlobalHotkeyManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      tap_(std::move(dependencies.tap)),
      log_(std::move(dependencies.log)),
      defaults_(std::move(dependencies.defaults)),
      menuKeyCodes_{input::keycode::rightCommand, input::keycode::rightOption},
      guard_(this) {
    if (!tap_) tap_ = std::make_shared<input::XInputKeyEventTap>();
    currentPreset_ = storedPreset(defaults_, presetKey, HotkeyPreset::leftCmdOption);
    requiredKeys_ = keyCodes(currentPreset_);
    actionPreset_ = storedPreset(defaults_, actionPresetKey, HotkeyPreset::leftCmdShift);
    actionKeys_ = keyCodes(actionPreset_);
    // Only authorized or denied is set here; notDetermined never is.
    accessibilityStatus_ = tap_->isTrusted() ? AccessibilityPermissionStatus::authorized
                                             : AccessibilityPermissionStatus::denied;
    // The connection exists only when a QGuiApplication runs. With `this` as its context, it is
    // dropped when the manager is destroyed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) applicationDidActivate();
                });
    }
}

GlobalHotkeyManager::~GlobalHotkeyManager() {
    // stopListening returns early when no tap is recorded as installed, hence the second remove.
    stopListening();
    // A listener stopped some other way is still removed, so it never calls into freed state.
    tap_->remove();
}

void GlobalHotkeyManager::log(LogSinkLevel level, std::string message) const {
    if (!log_) return;
    // On the main thread the line is written at once; from any other thread it is posted.
    if (platform::ui::MainQueue::isMainThread()) {
        log_(level, category, message);
        return;
    }
    // The sink goes with the line, so a line posted just before the manager goes away is
    // still written.
    platform::ui::MainQueue::async(
        [sink = log_, level, message = std::move(message)] { sink(level, category, message); });
}

void GlobalHotkeyManager::onMain(std::function<void()> work) {
    // The guard is checked when the work runs on the main queue, not when it is posted. Work
    // queued just before destruction is therefore dropped.
    platform::ui::MainQueue::async([self = guard_, work = std::move(work)] {
        if (self) work();
    });
}

void GlobalHotkeyManager::send(HotkeyEvent event) {
    // The signal is always emitted from the main queue, even when send is called from the tap's
    // thread.
    onMain([this, event] { emit hotkeyEvent(event); });
}

void GlobalHotkeyManager::setAccessibilityStatus(AccessibilityPermissionStatus status) {
    // This setter and the two below emit only on a real change.
    if (accessibilityStatus_ == status) return;
    accessibilityStatus_ = status;
    emit accessibilityStatusChanged();
}

void GlobalHotkeyManager::setListening(bool listening) {
    if (isListening_ == listening) return;
    isListening_ = listening;
    emit isListeningChanged();
}

void GlobalHotkeyManager::setHotkeyActive(bool active) {
    if (isHotkeyActive_ == active) return;
    isHotkeyActive_ = active;
    emit isHotkeyActiveChanged();
}

bool GlobalHotkeyManager::isTapInstalled() const {
    // tapInstalled_ is read and written from both the main thread and tap callbacks, so it is
    // guarded.
    std::lock_guard lock(tapLock_);
    return tapInstalled_;
}

void GlobalHotkeyManager::startListening() {
    // Without authorization this does nothing. applicationDidActivate calls it again once trust
    // appears.
    if (accessibilityStatus_ != AccessibilityPermissionStatus::authorized) {
        log(LogSinkLevel::warning, "Cannot start — accessibility not authorized");
        return;
    }
    // The lock is held across install(), so two callers cannot both install a tap.
    std::unique_lock tapLock(tapLock_);
    if (tapInstalled_) {
        tapLock.unlock();
        log(LogSinkLevel::debug, "Already listening");
        return;
    }
    // The tap calls the handler for each event and receives handleTapEvent's result.
    const bool installed =
        tap_->install([this](const input::KeyEvent& event) { return handleTapEvent(event); });
    tapInstalled_ = installed;
    // The lock is released before logging and posting.
    tapLock.unlock();
    if (installed) {
        // A fresh tap takes the menu state as it stands now.
        tap_->setMenuKeysGrabbed(isMenuOpen_.load());
        onMain([this] { setListening(true); });
        log(LogSinkLevel::info, "Started listening for " + spelledOutName(currentPreset_));
        return;
    }
    log(LogSinkLevel::error, "Failed to create event tap — check accessibility permissions");
    {
        // An install failure leaves no key or recording state behind.
        std::lock_guard lock(pressedKeysLock_);
        pressedKeys_.clear();
    }
    {
        std::lock_guard lock(isRecordingLock_);
        isRecording_ = false;
    }
    // A failed install is treated as a permission loss, so the status turns denied.
    onMain([this] {
        setAccessibilityStatus(AccessibilityPermissionStatus::denied);
        setListening(false);
        setHotkeyActive(false);
    });
}

void GlobalHotkeyManager::stopListening() {
    {
        std::lock_guard tapLock(tapLock_);
        if (!tapInstalled_) return;
        // Removal happens under the lock, so startListening cannot install in between.
        tap_->remove();
        tapInstalled_ = false;
    }
    {
        std::lock_guard lock(pressedKeysLock_);
        pressedKeys_.clear();
        // Action and menu state reset too, so a combination held across a restart must be pressed
        // again.
        actionFired_ = false;
        menuPressedKeys_.clear();
        menuComboActive_ = false;
    }
    bool wasRecording = false;
    {
        std::lock_guard lock(isRecordingLock_);
        // The flag is read and cleared together, so only one stop is sent for a recording.
        wasRecording = isRecording_;
        isRecording_ = false;
    }
    onMain([this] {
        setListening(false);
        setHotkeyActive(false);
    });
    // Nobody would release the combination any more: end the recording, or the microphone
    // would stay open.
    if (wasRecording) {
        log(LogSinkLevel::info, "Listener stopped during recording — stop recording");
        send(HotkeyEvent::stopRecording);
    }
    log(LogSinkLevel::info, "Stopped listening");
}

void GlobalHotkeyManager::setPreset(HotkeyPreset preset) {
    if (preset == currentPreset_) return;
    // Taking the action's combination is allowed (the action then never fires, since
    // push-to-talk wins), so the two presets can be swapped without a detour.
    const bool wasListening = isTapInstalled();
    // Stopping clears the pressed keys and ends a running recording before the keys change; the
    // listener restarts afterwards.
    if (wasListening) stopListening();
    currentPreset_ = preset;
    {
        std::lock_guard lock(pressedKeysLock_);
        // The tap's thread reads requiredKeys_ under this lock.
        requiredKeys_ = keyCodes(preset);
    }
    emit currentPresetChanged();
    // The raw value saved here is what storedPreset reads at the next construction.
    if (defaults_.write) defaults_.write(presetKey, toRawValue(preset));
    log(LogSinkLevel::info, "Hotkey changed to " + spelledOutName(preset));
    if (wasListening) startListening();
}

void GlobalHotkeyManager::setActionPreset(HotkeyPreset preset) {
    // The action may not take push-to-talk's combination, although setPreset allows the reverse.
    if (preset == currentPreset_) {
        log(LogSinkLevel::warning, "Action hotkey can't equal push-to-talk");
        return;
    }
    // The preset is saved and logged even when unchanged; only the signal depends on a change.
    const bool changed = actionPreset_ != preset;
    actionPreset_ = preset;
    {
        std::lock_guard lock(pressedKeysLock_);
        actionKeys_ = keyCodes(preset);
        // Resetting lets the new combination fire on its next full press.
        actionFired_ = false;
    }
    if (changed) emit actionPresetChanged();
    if (defaults_.write) defaults_.write(actionPresetKey, toRawValue(preset));
    log(LogSinkLevel::info, "Action hotkey changed to " + spelledOutName(preset));
}

bool GlobalHotkeyManager::openAccessibilitySettings() {
    return input::openAccessibilitySettings();
}

void GlobalHotkeyManager::setMenuOpen(bool open) {
    // The tap's thread reads this flag in handleKeyDown, so it is stored atomically.
    isMenuOpen_.store(open);
    // Only an installed tap gets the change now; startListening applies the stored value when it
    // installs one.
    if (isTapInstalled()) tap_->setMenuKeysGrabbed(open);
}

void GlobalHotkeyManager::applicationDidActivate() {
    const bool trusted = tap_->probe();
    // Nothing changes while trust matches being authorized. Example: status denied and the probe
    // trusted gives authorized, then startListening. notDetermined counts as not authorized.
    if ((accessibilityStatus_ == AccessibilityPermissionStatus::authorized) == trusted) return;
    setAccessibilityStatus(trusted ? AccessibilityPermissionStatus::authorized
                                   : AccessibilityPermissionStatus::denied);
    const bool listening = isTapInstalled();
    if (trusted && !listening) startListening();
    if (!trusted && listening) stopListening();
}

bool GlobalHotkeyManager::handleTapEvent(const input::KeyEvent& event) {
    switch (event.type) {
        case input::KeyEventType::tapDisabled:
            // Re-enabling may stop the listener and change properties, so it runs on the main
            // queue.
            onMain([this] { reenableAfterDisable(); });
            // Only a handled key press returns true; every other event returns false.
            return false;
        case input::KeyEventType::keyDown:
            return handleKeyDown(event.keyCode);
        case input::KeyEventType::flagsChanged:
            handleFlagsChanged(event);
            return false;
    }
    return false;
}

void GlobalHotkeyManager::reenableAfterDisable() {
    // The tap is re-enabled only while trust holds and a tap is still recorded as installed. An
    // untrusted probe or a failed re-enable stops the listener and denies.
    if (tap_->probe()) {
        if (!isTapInstalled()) return;
        if (tap_->reenable()) {
            tap_->setMenuKeysGrabbed(isMenuOpen_.load());
            log(LogSinkLevel::info, "Re-enabled event tap after timeout");
            return;
        }
    }
    log(LogSinkLevel::warning, "Permission revoked — stopping listener");
    // stopListening also ends a running recording.
    stopListening();
    setAccessibilityStatus(AccessibilityPermissionStatus::denied);
}

bool GlobalHotkeyManager::handleKeyDown(std::uint16_t keyCode) {
    // Key presses matter only while the menu is open, and only the four navigation keys return
    // true.
    if (!isMenuOpen_.load()) return false;
    switch (keyCode) {
        case input::keycode::upArrow:
            send(HotkeyEvent::menuNavigateUp);
            return true;
        case input::keycode::downArrow:
            send(HotkeyEvent::menuNavigateDown);
            return true;
        case input::keycode::returnKey:
        // Escape sends menuSelect, the same as Return.
        case input::keycode::escape:
            send(HotkeyEvent::menuSelect);
            return true;
        default:
            return false;
    }
}

void GlobalHotkeyManager::handleFlagsChanged(const input::KeyEvent& event) {
    // Only key codes that have a modifier flag are considered.
    if (!input::modifierFlagForKeyCode(event.keyCode)) return;
    // The key's own press or release decides, not the shared modifier flag: with both
    // Command keys held, releasing one must count as a release.
    const bool down = event.isDown;
    bool watched = false;
    {
        std::lock_guard lock(pressedKeysLock_);
        // Both key sets are read under the lock, because setPreset and setActionPreset change them
        // on the main thread.
        watched = requiredKeys_.count(event.keyCode) != 0 || actionKeys_.count(event.keyCode) != 0;
    }
    if (watched) updatePressedKey(event.keyCode, down);
    // The menu keys are tracked separately, even when a preset also uses them.
    if (menuKeyCodes_.count(event.keyCode) != 0) updateMenuCombination(event.keyCode, down);
}

void GlobalHotkeyManager::updatePressedKey(std::uint16_t key, bool down) {
    // Lines are collected under the lock and logged after it is released, so the sink never runs
    // while the lock is held.
    PendingLines lines;
    {
        std::lock_guard lock(pressedKeysLock_);
        if (down) {
            pressedKeys_.insert(key);
            startCheck(lines);
        } else {
            pressedKeys_.erase(key);
            stopCheck(lines);
        }
        // The action combination is checked after every press and every release.
        actionCheck(lines);
    }
    for (auto& line : lines) log(LogSinkLevel::info, std::move(line));
}

void GlobalHotkeyManager::startCheck(PendingLines& lines) {
    // isRecordingLock_ is taken while pressedKeysLock_ is held. stopListening takes the two one
    // after the other, never the other way round.
    if (!containsAll(pressedKeys_, requiredKeys_)) return;
    {
        std::lock_guard lock(isRecordingLock_);
        // Extra keys pressed during a running recording do not start another one.
        if (isRecording_) return;
        isRecording_ = true;
    }
    lines.emplace_back("Hotkey combo pressed — start recording");
    // The property change and the signal are posted together, in that order.
    onMain([this] {
        setHotkeyActive(true);
        emit hotkeyEvent(HotkeyEvent::startRecording);
    });
}

void GlobalHotkeyManager::stopCheck(PendingLines& lines) {
    {
        std::lock_guard lock(isRecordingLock_);
        if (!isRecording_) return;
        isRecording_ = false;
    }
    lines.emplace_back("Hotkey combo released — stop recording");
    onMain([this] {
        setHotkeyActive(false);
        emit hotkeyEvent(HotkeyEvent::stopRecording);
    });
}

void GlobalHotkeyManager::actionCheck(PendingLines& lines) {
    // With no action keys there is nothing to fire.
    if (actionKeys_.empty()) return;
    // Push-to-talk takes precedence over the action combination.
    if (containsAll(pressedKeys_, requiredKeys_)) return;
    if (!containsAll(pressedKeys_, actionKeys_)) {
        // Breaking the combination re-arms the action for its next press.
        actionFired_ = false;
        return;
    }
    // Holding the combination does not repeat the action.
    if (actionFired_) return;
    actionFired_ = true;
    lines.emplace_back("Action combo pressed — runTextAction");
    send(HotkeyEvent::runTextAction);
}

void GlobalHotkeyManager::updateMenuCombination(std::uint16_t key, bool down) {
    {
        std::lock_guard lock(pressedKeysLock_);
        // Releasing either menu key re-arms the toggle.
        if (!down) {
            menuPressedKeys_.erase(key);
            menuComboActive_ = false;
            return;
        }
        menuPressedKeys_.insert(key);
        // The toggle fires once, when both menu keys are first held together.
        if (!containsAll(menuPressedKeys_, menuKeyCodes_) || menuComboActive_) return;
        menuComboActive_ = true;
    }
    log(LogSinkLevel::info, "Menu hotkey combo pressed — toggle menu");
    send(HotkeyEvent::toggleMenu);
}

}  // namespace parlowen
