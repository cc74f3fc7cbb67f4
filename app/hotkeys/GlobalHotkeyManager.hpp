#pragma once
// Watches the keyboard of the whole session and turns modifier combinations into hotkey
// events: hold push-to-talk to record, press the text-action combination once, Right ⌘ +
// Right ⌥ for the prompt menu, and the arrow keys, Return and Escape while that menu is open.
// The key listener calls in on its own thread; the published state and the events change
// on the GUI thread.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/StringDefaults.hpp"
#include "hotkeys/AccessibilityPermissionStatus.hpp"
#include "hotkeys/HotkeyEvent.hpp"
#include "hotkeys/HotkeyPreset.hpp"
#include "input/KeyEventTap.hpp"
#include "logging/LogSink.hpp"

namespace parlowen {

class GlobalHotkeyManager : public QObject {
    Q_OBJECT

  public:
    using KeySet = std::set<std::uint16_t>;

    struct Dependencies {
        // The key listener; the X11 listener when none is given.
        std::shared_ptr<platform::input::KeyEventTap> tap;
        LogSink log;
        StringDefaults defaults;
    };

    explicit GlobalHotkeyManager(Dependencies dependencies = {}, QObject* parent = nullptr);
    ~GlobalHotkeyManager() override;

    void startListening();
    void stopListening();
    void setPreset(HotkeyPreset preset);
    void setActionPreset(HotkeyPreset preset);
    // Returns false when no settings tool could be started.
    static bool openAccessibilitySettings();

    // Written by whoever shows the prompt menu; while true the menu keys become menu events
    // and are kept from other applications.
    bool isMenuOpen() const { return isMenuOpen_.load(); }
    void setMenuOpen(bool open);

    // Called when this application comes to the front, and by the "Check Again" buttons: the
    // permission is checked again.
    void applicationDidActivate();

    AccessibilityPermissionStatus accessibilityStatus() const { return accessibilityStatus_; }
    bool isListening() const { return isListening_; }
    bool isHotkeyActive() const { return isHotkeyActive_; }
    HotkeyPreset currentPreset() const { return currentPreset_; }
    HotkeyPreset actionPreset() const { return actionPreset_; }

  signals:
    // Every event, on the GUI thread, in the order produced.
    void hotkeyEvent(parlowen::HotkeyEvent event);
    void accessibilityStatusChanged();
    void isListeningChanged();
    void isHotkeyActiveChanged();
    void currentPresetChanged();
    void actionPresetChanged();

  private:
    // Lines the key checks want written once pressedKeysLock_ is released.
    using PendingLines = std::vector<std::string>;

    bool handleTapEvent(const platform::input::KeyEvent& event);
    bool handleKeyDown(std::uint16_t keyCode);
    void handleFlagsChanged(const platform::input::KeyEvent& event);
    void updatePressedKey(std::uint16_t key, bool down);
    void startCheck(PendingLines& lines);
    void stopCheck(PendingLines& lines);
    void actionCheck(PendingLines& lines);
    void updateMenuCombination(std::uint16_t key, bool down);
    void reenableAfterDisable();
    bool isTapInstalled() const;

    // Writes on the GUI thread: a line from the listener thread is posted there.
    void log(LogSinkLevel level, std::string message) const;
    void send(HotkeyEvent event);
    void onMain(std::function<void()> work);
    void setAccessibilityStatus(AccessibilityPermissionStatus status);
    void setListening(bool listening);
    void setHotkeyActive(bool active);

    std::shared_ptr<platform::input::KeyEventTap> tap_;
    LogSink log_;
    StringDefaults defaults_;

    AccessibilityPermissionStatus accessibilityStatus_ =
        AccessibilityPermissionStatus::notDetermined;
    bool isListening_ = false;
    bool isHotkeyActive_ = false;
    HotkeyPreset currentPreset_ = HotkeyPreset::leftCmdOption;
    HotkeyPreset actionPreset_ = HotkeyPreset::leftCmdShift;

    const KeySet menuKeyCodes_;
    std::atomic<bool> isMenuOpen_{false};

    // Made on the GUI thread with the manager, before the listener thread starts; the listener
    // copies it. Qt reads an object's guard block without ordering when a QPointer is first
    // made to it on another thread, so none is made there.
    QPointer<GlobalHotkeyManager> guard_;

    // Guards the key sets and the fired flags; taken before isRecordingLock_.
    mutable std::mutex pressedKeysLock_;
    KeySet requiredKeys_;
    KeySet actionKeys_;
    bool actionFired_ = false;
    KeySet pressedKeys_;
    KeySet menuPressedKeys_;
    bool menuComboActive_ = false;

    std::mutex isRecordingLock_;
    bool isRecording_ = false;

    // Whether the listener is installed right now; isListening_ follows it on the GUI thread.
    mutable std::mutex tapLock_;
    bool tapInstalled_ = false;
};

}  // namespace parlowen
