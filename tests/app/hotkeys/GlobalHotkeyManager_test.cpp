/*
 * Tests GlobalHotkeyManager over a fake key event tap. A Harness builds the manager from the tap,
 * a LogRecorder sink and string defaults kept in a map, and collects every hotkeyEvent signal into
 * a vector. The tests drive the fake tap's modifier and keyDown calls and then check the emitted
 * events, the stored preset raw values, the log lines and the tap's install, remove and re-enable
 * counts. When no QCoreApplication exists, the events appear as soon as the tap is driven. Once
 * one exists, the events and the listening state follow only after processEvents. The threaded
 * tests check that the log sink runs only on the GUI thread and that a listener thread started
 * before the listening still gets its events delivered.
 */
#include "hotkeys/GlobalHotkeyManager.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "HotkeyEventPrinting.hpp"
#include "LogRecorder.hpp"
#include "input/FakeKeyEventTap.hpp"

namespace parlowen {

namespace {

namespace key = platform::input::keycode;
using platform::input::FakeKeyEventTap;
using E = HotkeyEvent;
using testing::LogRecorder;

// Gives each test a fresh manager whose persisted settings, log lines and emitted events can all
// be inspected afterwards.
struct Harness {
    // Shared because the manager holds the same tap through its Dependencies, so the test can keep
    // driving it and reading its counters.
    std::shared_ptr<FakeKeyEventTap> tap = std::make_shared<FakeKeyEventTap>();
    // Backing store for the manager's defaults: the setter writes raw preset values here, and the
    // tests read them back.
    std::map<std::string, std::string> stored;
    LogRecorder logs;
    std::vector<HotkeyEvent> events;
    std::unique_ptr<GlobalHotkeyManager> manager;

    // The trust flag is set before the manager is built, because the untrusted tests expect denied
    // status and no installed tap right after construction.
    explicit Harness(bool trusted = true) {
        tap->trusted = trusted;
        StringDefaults defaults{
            [this](const std::string& k) -> std::optional<std::string> {
                // A missing key yields nullopt, so an empty map makes the manager fall back to its
                // built-in presets.
                auto it = stored.find(k);
                if (it == stored.end()) return std::nullopt;
                return it->second;
            },
            [this](const std::string& k, const std::string& v) { stored[k] = v; }};
        create(defaults);
    }
    // Builds the new manager before the assignment destroys the old one, so for a moment two
    // managers share the tap unless the caller resets first.
    void create(StringDefaults defaults) {
        manager = std::make_unique<GlobalHotkeyManager>(
            GlobalHotkeyManager::Dependencies{tap, logs.sink(), std::move(defaults)});
        // Every emitted event is appended in order; the lambda captures this, so the Harness must
        // outlive the connection, which it does because it owns the manager.
        QObject::connect(manager.get(), &GlobalHotkeyManager::hotkeyEvent,
                         [this](HotkeyEvent e) { events.push_back(e); });
    }
};

// Rows must follow the order of allHotkeyPresets, because row i is compared with element i.
TEST(HotkeyPresetTest, RawValuesKeysAndNames) {
    struct Row {
        HotkeyPreset preset;
        const char* raw;
        std::set<std::uint16_t> keys;
        const char* name;
    };
    const std::vector<Row> rows{
        {HotkeyPreset::leftCmdOption, "leftCmdOption", {55, 58}, "Left ⌘ + Left ⌥"},
        {HotkeyPreset::rightCmdOption, "rightCmdOption", {54, 61}, "Right ⌘ + Right ⌥"},
        {HotkeyPreset::leftCtrlOption, "leftCtrlOption", {59, 58}, "Left ⌃ + Left ⌥"},
        {HotkeyPreset::leftCmdShift, "leftCmdShift", {55, 56}, "Left ⌘ + Left ⇧"},
    };
    // Fatal on a size mismatch, so the indexed loop below never reads past either container.
    ASSERT_EQ(allHotkeyPresets.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allHotkeyPresets[i], rows[i].preset);
        EXPECT_EQ(toRawValue(rows[i].preset), rows[i].raw);
        EXPECT_EQ(hotkeyPresetFromRawValue(rows[i].raw), rows[i].preset);
        EXPECT_EQ(keyCodes(rows[i].preset), rows[i].keys);
        EXPECT_EQ(displayName(rows[i].preset), rows[i].name);
    }
    // Raw values are matched exactly: a different capitalisation and the empty string both give no
    // preset.
    EXPECT_EQ(hotkeyPresetFromRawValue("LeftCmdOption"), std::nullopt);
    EXPECT_EQ(hotkeyPresetFromRawValue(""), std::nullopt);
}

// One step of a key sequence fed through the listener.
struct Step {
    // press and release drive modifier keys, keyDown drives an ordinary key, and the menu kinds
    // call setMenuOpen.
    enum Kind { press, release, keyDown, openMenu, closeMenu } kind;
    std::uint16_t code = 0;
    bool consumed = false;  // for keyDown: whether the event must be held back
};
// Aggregate helpers; consumed stays false except for keyDown steps.
Step press(std::uint16_t code) { return {Step::press, code}; }
Step release(std::uint16_t code) { return {Step::release, code}; }
Step keyDown(std::uint16_t code, bool consumed) { return {Step::keyDown, code, consumed}; }
const Step openMenu{Step::openMenu};
const Step closeMenu{Step::closeMenu};

// Each case replays steps against a listening manager and compares the full ordered list of
// emitted events.
TEST(GlobalHotkeyManagerTest, KeySequences) {
    struct Case {
        const char* name;
        HotkeyPreset preset;
        // The action preset; every case except one uses left Command + left Shift.
        HotkeyPreset action;
        std::vector<Step> steps;
        std::vector<HotkeyEvent> expected;
    };
    const auto lco = HotkeyPreset::leftCmdOption;
    const auto lcs = HotkeyPreset::leftCmdShift;
    // Worked case: with left Command + left Option held, recording has started; pressing left
    // Shift completes the action combination but sends nothing; releasing left Option sends
    // stopRecording and then runTextAction, because the action's keys are still down.
    const std::vector<Case> cases{
        {"push-to-talk starts once and any watched release stops it",
         lco,
         lcs,
         {press(key::leftCommand), press(key::leftOption), press(key::leftShift),
          press(key::leftOption), release(key::leftCommand), release(key::leftOption),
          release(key::leftShift)},
         {E::startRecording, E::stopRecording}},
        {"keys that do not complete the combination send nothing",
         lco,
         lcs,
         {press(key::leftOption), press(key::rightCommand), release(key::leftOption),
          press(key::leftControl), press(key::rightShift)},
         {}},
        {"action fires once per press, push-to-talk joins, action key release stops",
         lco,
         lcs,
         {press(key::leftCommand), press(key::leftShift), press(key::leftShift),
          press(key::leftOption), release(key::leftShift)},
         {E::runTextAction, E::startRecording, E::stopRecording}},
        {"the action fires when push-to-talk no longer covers it",
         lco,
         lcs,
         {press(key::leftCommand), press(key::leftOption), press(key::leftShift),
          release(key::leftOption)},
         {E::startRecording, E::stopRecording, E::runTextAction}},
        {"action fires again after its combination was released",
         lco,
         lcs,
         {press(key::leftCommand), press(key::leftShift), release(key::leftShift),
          press(key::leftShift)},
         {E::runTextAction, E::runTextAction}},
        {"releasing one of two Command keys ends the recording",
         lco,
         lcs,
         {press(key::rightCommand), press(key::leftCommand), press(key::leftOption),
          release(key::leftCommand)},
         {E::startRecording, E::stopRecording}},
        {"a released key never stays down while a same-flag key is held",
         lco,
         lcs,
         {press(key::leftCommand), press(key::rightCommand), release(key::leftCommand),
          release(key::rightCommand), press(key::leftOption)},
         {}},
        {"right Command + right Option is push-to-talk and the menu combination",
         HotkeyPreset::rightCmdOption,
         lcs,
         {press(key::rightCommand), press(key::rightOption)},
         {E::startRecording, E::toggleMenu}},
        {"menu combination toggles once per press",
         lco,
         lcs,
         {press(key::rightOption), press(key::rightCommand), press(key::rightCommand),
          release(key::rightOption), press(key::rightOption)},
         {E::toggleMenu, E::toggleMenu}},
        {"menu keys drive the open menu and are held back",
         lco,
         lcs,
         {openMenu, keyDown(key::upArrow, true), keyDown(key::downArrow, true),
          keyDown(key::downArrow, true), keyDown(key::returnKey, true), keyDown(key::escape, true),
          keyDown(key::unknown, false)},
         {E::menuNavigateUp, E::menuNavigateDown, E::menuNavigateDown, E::menuSelect,
          E::menuSelect}},
        {"menu keys pass through while the menu is closed",
         lco,
         lcs,
         {keyDown(key::returnKey, false), openMenu, closeMenu, keyDown(key::escape, false),
          keyDown(key::upArrow, false)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case, so no held keys or events leak from one case into the next.
        Harness h;
        h.stored["hotkeyPreset"] = toRawValue(c.preset);
        h.stored["actionHotkeyPreset"] = toRawValue(c.action);
        // Drops the constructor's manager first, so only the new one, built after the presets were
        // stored, exists when the steps run.
        h.manager.reset();
        h.create({[&h](const std::string& k) -> std::optional<std::string> {
                      // count guards the lookup so that reading never inserts a key; the setter is
                      // left empty because nothing here changes presets.
                      return h.stored.count(k) ? std::optional(h.stored[k]) : std::nullopt;
                  },
                  {}});
        h.manager->startListening();
        // Fatal here, because without an installed tap no step reaches the manager.
        ASSERT_TRUE(h.tap->isInstalled());
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::press:
                    h.tap->modifier(step.code, true);
                    break;
                case Step::release:
                    h.tap->modifier(step.code, false);
                    break;
                case Step::keyDown:
                    // keyDown returns whether the manager held the event back, which must match
                    // the step's expectation.
                    EXPECT_EQ(h.tap->keyDown(step.code), step.consumed) << "key " << step.code;
                    break;
                case Step::openMenu:
                    h.manager->setMenuOpen(true);
                    break;
                case Step::closeMenu:
                    h.manager->setMenuOpen(false);
                    break;
            }
        }
        EXPECT_EQ(h.events, c.expected);
    }
}

// With nothing stored, the presets are left Command + left Option and left Command + left Shift,
// and a trusted tap means authorized.
TEST(GlobalHotkeyManagerTest, PresetsComeFromDefaultsWithFallbacks) {
    Harness h;
    EXPECT_EQ(h.manager->currentPreset(), HotkeyPreset::leftCmdOption);
    EXPECT_EQ(h.manager->actionPreset(), HotkeyPreset::leftCmdShift);
    EXPECT_EQ(h.manager->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
    EXPECT_FALSE(h.manager->isListening());

    // An unknown raw value falls back to the default push-to-talk preset, while a valid action
    // value is taken as stored.
    h.stored = {{"hotkeyPreset", "noSuchPreset"}, {"actionHotkeyPreset", "leftCtrlOption"}};
    // operator[] answers every key with a value, so this getter never reports a key as missing.
    h.create(
        {[&h](const std::string& k) -> std::optional<std::string> { return h.stored[k]; }, {}});
    EXPECT_EQ(h.manager->currentPreset(), HotkeyPreset::leftCmdOption);
    EXPECT_EQ(h.manager->actionPreset(), HotkeyPreset::leftCtrlOption);

    // An untrusted tap makes the status denied at construction, and nothing gets installed.
    Harness untrusted(false);
    EXPECT_EQ(untrusted.manager->accessibilityStatus(), AccessibilityPermissionStatus::denied);
    EXPECT_FALSE(untrusted.tap->isInstalled());
}

// Covers the three outcomes of startListening: no permission, a failed install, and a repeated
// call.
TEST(GlobalHotkeyManagerTest, StartListeningPaths) {
    Harness denied(false);
    denied.manager->startListening();
    // With permission denied there is no install attempt at all.
    EXPECT_EQ(denied.tap->installCount, 0);
    EXPECT_TRUE(
        denied.logs.has(LogSinkLevel::warning, "Cannot start — accessibility not authorized"));

    Harness failing;
    failing.tap->installSucceeds = false;
    failing.manager->startListening();
    EXPECT_TRUE(failing.logs.has(LogSinkLevel::error,
                                 "Failed to create event tap — check accessibility permissions"));
    // A failed install turns the status to denied even though the tap reported itself trusted.
    EXPECT_EQ(failing.manager->accessibilityStatus(), AccessibilityPermissionStatus::denied);
    EXPECT_FALSE(failing.manager->isListening());

    Harness ok;
    ok.manager->startListening();
    ok.manager->startListening();
    // The second call only logs at debug level, so the tap is installed once.
    EXPECT_EQ(ok.tap->installCount, 1);
    EXPECT_TRUE(ok.manager->isListening());
    // The log names the keys as a PC keyboard prints them, not with the preset's display name.
    EXPECT_TRUE(ok.logs.has(LogSinkLevel::info, "Started listening for Left Super + Left Alt"));
    EXPECT_TRUE(ok.logs.has(LogSinkLevel::debug, "Already listening"));
}

// Stopping while the combination is held must emit stopRecording, so no consumer is left
// recording.
TEST(GlobalHotkeyManagerTest, StoppingDuringRecordingStopsTheRecording) {
    Harness h;
    h.manager->startListening();
    h.tap->modifier(key::leftCommand, true);
    h.tap->modifier(key::leftOption, true);
    EXPECT_TRUE(h.manager->isHotkeyActive());
    h.manager->stopListening();
    EXPECT_EQ(h.events, (std::vector{E::startRecording, E::stopRecording}));
    EXPECT_FALSE(h.manager->isHotkeyActive());
    EXPECT_FALSE(h.manager->isListening());
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Stopped listening"));

    // A second stop does nothing; after a restart the next press records again.
    h.manager->stopListening();
    // The second stop does not remove the tap again.
    EXPECT_EQ(h.tap->removeCount, 1);
    h.manager->startListening();
    h.tap->modifier(key::leftCommand, true);
    h.tap->modifier(key::leftOption, true);
    EXPECT_EQ(h.events.back(), E::startRecording);
    // Start, stop and start: the restart begins with no keys counted as held.
    EXPECT_EQ(h.events.size(), 3u);
}

// Changing push-to-talk reinstalls the tap and persists the value, while changing the action does
// neither reinstall nor accept a clash with push-to-talk.
TEST(GlobalHotkeyManagerTest, ChangingPresets) {
    Harness h;
    h.manager->startListening();

    h.manager->setPreset(HotkeyPreset::rightCmdOption);
    EXPECT_TRUE(h.tap->isInstalled());
    // Counts the first start plus the reinstall caused by the new preset.
    EXPECT_EQ(h.tap->installCount, 2);
    EXPECT_EQ(h.stored["hotkeyPreset"], "rightCmdOption");
    // The log names the keys as a PC keyboard prints them.
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Hotkey changed to Right Super + Right Alt"));
    h.tap->modifier(key::rightCommand, true);
    h.tap->modifier(key::rightOption, true);
    EXPECT_EQ(h.events.front(), E::startRecording);

    const auto linesBefore = h.logs.lines.size();
    h.manager->setPreset(HotkeyPreset::rightCmdOption);
    // Setting the preset it already has writes no log line.
    EXPECT_EQ(h.logs.lines.size(), linesBefore);

    h.manager->setActionPreset(HotkeyPreset::rightCmdOption);
    EXPECT_TRUE(h.logs.has(LogSinkLevel::warning, "Action hotkey can't equal push-to-talk"));
    EXPECT_EQ(h.manager->actionPreset(), HotkeyPreset::leftCmdShift);
    // The rejected action leaves both the current action and the store untouched.
    EXPECT_EQ(h.stored.count("actionHotkeyPreset"), 0u);

    h.manager->setActionPreset(HotkeyPreset::leftCtrlOption);
    EXPECT_EQ(h.stored["actionHotkeyPreset"], "leftCtrlOption");
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Action hotkey changed to Left Ctrl + Left Alt"));
    // The count is unchanged from before, so the action change did not reinstall the tap.
    EXPECT_EQ(h.tap->installCount, 2);  // the listener is not restarted for the action

    // Push-to-talk may take the action's combination; the action then never fires.
    h.tap->modifier(key::rightOption, false);
    h.tap->modifier(key::rightCommand, false);
    // Allowed even though leftCtrlOption is the action, and the action keeps that value.
    h.manager->setPreset(HotkeyPreset::leftCtrlOption);
    EXPECT_EQ(h.manager->currentPreset(), HotkeyPreset::leftCtrlOption);
    EXPECT_EQ(h.manager->actionPreset(), HotkeyPreset::leftCtrlOption);
    EXPECT_EQ(h.stored["hotkeyPreset"], "leftCtrlOption");
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Hotkey changed to Left Ctrl + Left Alt"));
    EXPECT_TRUE(h.tap->isInstalled());
    h.events.clear();
    h.tap->modifier(key::leftControl, true);
    h.tap->modifier(key::leftOption, true);
    h.tap->modifier(key::leftOption, false);
    h.tap->modifier(key::leftOption, true);
    // Pressing twice gives two recordings and never runTextAction, because push-to-talk owns the
    // combination.
    EXPECT_EQ(h.events, (std::vector{E::startRecording, E::stopRecording, E::startRecording}));
    h.tap->modifier(key::leftOption, false);
    h.tap->modifier(key::leftControl, false);

    // So two presets swap in two steps: push-to-talk onto the action's, the action onto the
    // old push-to-talk's.
    h.manager->setPreset(HotkeyPreset::rightCmdOption);
    h.manager->setActionPreset(HotkeyPreset::leftCmdOption);
    h.manager->setPreset(HotkeyPreset::leftCmdOption);
    h.manager->setActionPreset(HotkeyPreset::rightCmdOption);
    EXPECT_EQ(h.manager->currentPreset(), HotkeyPreset::leftCmdOption);
    EXPECT_EQ(h.manager->actionPreset(), HotkeyPreset::rightCmdOption);
    h.events.clear();
    h.tap->modifier(key::rightCommand, true);
    h.tap->modifier(key::rightOption, true);
    // Right Command + right Option is now the action and also the menu combination, so it gives no
    // startRecording.
    EXPECT_EQ(h.events, (std::vector{E::runTextAction, E::toggleMenu}));
}

// A disabled tap is re-enabled while the probe passes; once the probe fails, the manager stops and
// reports denied.
TEST(GlobalHotkeyManagerTest, DisabledListenerIsReenabledOrStopped) {
    Harness h;
    h.manager->startListening();
    h.tap->disable();
    EXPECT_EQ(h.tap->reenableCount, 1);
    EXPECT_TRUE(h.tap->isInstalled());
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Re-enabled event tap after timeout"));

    h.tap->probeResult = false;
    h.tap->disable();
    EXPECT_TRUE(h.logs.has(LogSinkLevel::warning, "Permission revoked — stopping listener"));
    EXPECT_FALSE(h.manager->isListening());
    EXPECT_EQ(h.manager->accessibilityStatus(), AccessibilityPermissionStatus::denied);
}

// applicationDidActivate probes the permission again and starts or stops listening only when the
// status changes.
TEST(GlobalHotkeyManagerTest, ActivationRechecksPermission) {
    Harness h(false);
    h.manager->applicationDidActivate();  // still not trusted? the probe says yes
    EXPECT_EQ(h.manager->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
    EXPECT_TRUE(h.manager->isListening());

    h.manager->applicationDidActivate();  // unchanged: nothing happens
    // Still authorized, so there is no second install.
    EXPECT_EQ(h.tap->installCount, 1);

    h.tap->probeResult = false;
    h.manager->applicationDidActivate();
    EXPECT_EQ(h.manager->accessibilityStatus(), AccessibilityPermissionStatus::denied);
    EXPECT_FALSE(h.manager->isListening());
    // Revoked on activation: the tap is removed, not just left unused.
    EXPECT_FALSE(h.tap->isInstalled());
}

// A menu opened before listening is not passed to the tap until startListening, which then sends
// the open state.
TEST(GlobalHotkeyManagerTest, MenuKeysAreGrabbedOnlyWhileTheMenuIsOpen) {
    Harness h;
    h.manager->setMenuOpen(true);  // not listening: nothing to grab yet
    EXPECT_TRUE(h.tap->grabRequests.empty());
    h.manager->startListening();
    h.manager->setMenuOpen(false);
    // true comes from startListening applying the open menu, false from the close.
    EXPECT_EQ(h.tap->grabRequests, (std::vector{true, false}));
}

// Once an application object exists, state changes and events are posted to the event loop rather
// than applied at once.
TEST(GlobalHotkeyManagerTest, EventsArriveOnTheEventLoopInOrder) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Harness h;
    h.manager->startListening();
    // Only after processEvents does the manager report that it is listening.
    EXPECT_FALSE(h.manager->isListening());  // follows on the event loop
    h.tap->modifier(key::leftCommand, true);
    h.tap->modifier(key::leftShift, true);
    h.tap->modifier(key::leftOption, true);
    h.tap->modifier(key::leftOption, false);
    EXPECT_TRUE(h.events.empty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.manager->isListening());
    // runTextAction for left Command + left Shift, then the recording starts and stops on left
    // Option.
    EXPECT_EQ(h.events, (std::vector{E::runTextAction, E::startRecording, E::stopRecording}));

    // Events still queued when the manager goes away are dropped, not delivered to it.
    h.tap->modifier(key::leftOption, true);
    h.manager.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.events.size(), 3u);
}

// The listener calls in on its own thread; the sink must still only be called on the GUI
// thread, never while the manager holds its key lock (the sink may call back into it).
TEST(GlobalHotkeyManagerTest, SinkIsCalledOnTheGuiThreadOnly) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    struct Line {
        std::thread::id thread;
        std::string message;
    };
    // The thread that must run every sink call.
    const auto guiThread = std::this_thread::get_id();
    std::mutex linesLock;
    std::vector<Line> lines;
    std::unique_ptr<GlobalHotkeyManager> manager;
    auto tap = std::make_shared<FakeKeyEventTap>();
    // Records each call's thread; on the GUI thread, the start-recording line calls back into the
    // manager, which would deadlock if the sink ran under its key lock.
    LogSink sink = [&](LogSinkLevel, const std::string&, const std::string& message) {
        {
            std::lock_guard lock(linesLock);
            lines.push_back({std::this_thread::get_id(), message});
        }
        // Takes the manager's key lock, which the listener thread must not be holding.
        if (message == "Hotkey combo pressed — start recording" &&
            std::this_thread::get_id() == guiThread)
            manager->setActionPreset(HotkeyPreset::leftCtrlOption);
    };
    // Empty defaults, so the presets are the fallbacks, and action changes are not persisted.
    manager =
        std::make_unique<GlobalHotkeyManager>(GlobalHotkeyManager::Dependencies{tap, sink, {}});
    manager->startListening();

    // All key events come from another thread, like the real listener's callbacks.
    std::thread listener([&] {
        tap->modifier(key::leftCommand, true);
        tap->modifier(key::leftShift, true);
        tap->modifier(key::leftOption, true);
        tap->modifier(key::leftOption, false);
        tap->modifier(key::rightCommand, true);
        tap->modifier(key::rightOption, true);
    });
    // Joined before processEvents, so every posted call is already queued and runs in order.
    listener.join();
    QCoreApplication::processEvents();

    // The action change logs between the start and the stop, which shows the sink ran on the GUI
    // thread as each queued event was handled.
    const std::vector<std::string> expected{
        "Started listening for Left Super + Left Alt",
        "Action combo pressed — runTextAction",
        "Hotkey combo pressed — start recording",
        "Action hotkey changed to Left Ctrl + Left Alt",
        "Hotkey combo released — stop recording",
        "Menu hotkey combo pressed — toggle menu",
    };
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        messages.push_back(line.message);
        EXPECT_EQ(line.thread, guiThread) << line.message;
    }
    EXPECT_EQ(messages, expected);
}

// The fake listener with its installation published under a lock of its own, as the real
// listener's thread learns of it.
class LockedTap final : public platform::input::KeyEventTap {
  public:
    // Always trusted, and the probe always passes, so permission never blocks this test.
    bool isTrusted() override { return true; }
    bool probe() override { return true; }
    bool install(Callback callback) override {
        std::lock_guard lock(lock_);
        return inner_.install(std::move(callback));
    }
    void remove() override {
        std::lock_guard lock(lock_);
        inner_.remove();
    }
    bool isInstalled() const override {
        std::lock_guard lock(lock_);
        return inner_.isInstalled();
    }
    bool reenable() override {
        std::lock_guard lock(lock_);
        return inner_.reenable();
    }
    void setMenuKeysGrabbed(bool grabbed) override {
        std::lock_guard lock(lock_);
        inner_.setMenuKeysGrabbed(grabbed);
    }
    // Not an override: it holds lock_ while the fake runs the installed callback, so the callback
    // also runs under this lock.
    bool modifier(platform::input::KeyCode code, bool down) {
        std::lock_guard lock(lock_);
        return inner_.modifier(code, down);
    }

  private:
    // mutable so that the const isInstalled can take it.
    mutable std::mutex lock_;
    FakeKeyEventTap inner_;
};

// The real listener's thread starts inside install(), and nothing orders what the GUI thread
// does after that with what the listener thread does next. A guard of the manager the GUI
// thread makes then must not be the first one: the listener's own would read its guard block
// unordered (Qt reads it with a relaxed load), a data race the thread-sanitizer build reports.
// Here the thread is simply older than the listening.
TEST(GlobalHotkeyManagerTest, AListenerThreadOlderThanTheListeningPostsItsEvents) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto tap = std::make_shared<LockedTap>();
    // No sink and no defaults: only the emitted events are checked.
    GlobalHotkeyManager manager(GlobalHotkeyManager::Dependencies{tap, {}, {}});
    std::vector<HotkeyEvent> events;
    QObject::connect(&manager, &GlobalHotkeyManager::hotkeyEvent,
                     [&events](HotkeyEvent e) { events.push_back(e); });
    // Told to go with no ordering of its own: it syncs with the installation only.
    std::atomic<bool> go{false};
    // The listener sends nothing until it sees the tap installed through lock_, its only ordering
    // with startListening.
    std::thread listener([&] {
        while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
        while (!tap->isInstalled()) std::this_thread::yield();
        tap->modifier(key::leftCommand, true);
        tap->modifier(key::leftOption, true);
        tap->modifier(key::leftOption, false);
    });
    // Installs the tap before go is set, so the manager's first guard is made after the listener
    // thread already exists.
    manager.startListening();
    go.store(true, std::memory_order_relaxed);
    listener.join();
    // Delivers the posted events, which are expected in order.
    QCoreApplication::processEvents();
    EXPECT_EQ(events, (std::vector{E::startRecording, E::stopRecording}));
}

}  // namespace
}  // namespace parlowen
