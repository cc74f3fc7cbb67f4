// The dictation view model against doubles of its services: late bindings, language and
// prompt, history operations, push-to-talk and its refusals, and the prompt menu's keys.
#include <gtest/gtest.h>

#include <QApplication>

#include "ViewModelTestSupport.hpp"
#include "quorvale/core/error.hpp"

namespace parlowen {
namespace {

using platform::input::keycode::downArrow;
using platform::input::keycode::leftCommand;
using platform::input::keycode::leftOption;
using platform::input::keycode::returnKey;
using platform::input::keycode::rightCommand;
using platform::input::keycode::rightOption;
using testing::ViewModelRig;

class TranscriptionViewModelTest : public ::testing::Test {
  protected:
    // Runs once for the suite, before any test makes a TranscriptionError.
    static void SetUpTestSuite() { TranscriptionError::registerErrorReasons(); }

    // Loads a Whisper model and grants the microphone, as a ready machine has them.
    void makeReady() {
        // These are the two conditions push-to-talk checks before it records: a loaded model and
        // the microphone permission.
        rig.models->setLoaded(true, "ggml-base.bin");
        rig.recorder->permission = true;
    }

    // Runs the event loop until the condition holds or 10 s pass; the callers turn a false result
    // into a failed ASSERT.
    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 10000);
    }

    // app is declared before rig, so it is built first and destroyed last, around the rig's
    // widgets.
    testing::GuiApplication app;
    ViewModelRig rig;
};

TEST_F(TranscriptionViewModelTest, ServiceStateArrivesOneTurnLaterAndFollowsChanges) {
    rig.models->setLoaded(true, "ggml-base.bin");
    rig.history->setRows({testing::transcriptRow(1, "first")});
    rig.vad->ready = true;
    auto vm = rig.make();

    // Nothing is copied inside the constructor, whatever the services hold.
    EXPECT_FALSE(vm->isModelLoaded());
    EXPECT_TRUE(vm->history().empty());
    EXPECT_FALSE(vm->hasPermission());
    EXPECT_FALSE(vm->isVadReady());
    EXPECT_EQ(vm->selectedModel(), "");

    // One settle delivers the state of every service together.
    ViewModelRig::settle();
    EXPECT_TRUE(vm->isModelLoaded());
    EXPECT_EQ(vm->loadedModelName(), "ggml-base.bin");
    EXPECT_EQ(vm->selectedModel(), "ggml-base.bin");
    ASSERT_EQ(vm->history().size(), 1u);
    EXPECT_EQ(vm->historyCount(), 1);
    EXPECT_TRUE(vm->hasPermission());
    EXPECT_EQ(vm->micPermissionStatus(), MicrophonePermissionStatus::authorized);
    EXPECT_TRUE(vm->isVadReady());
    EXPECT_TRUE(vm->accessibilityStatus() == AccessibilityPermissionStatus::authorized);

    // A later change is delivered on a later turn too, never inside the emitting call.
    rig.recorder->setRecording(true);
    // Right after the emitting call the view model still reports not recording; only the settle
    // delivers the change.
    EXPECT_FALSE(vm->isRecording());
    ViewModelRig::settle();
    EXPECT_TRUE(vm->isRecording());
    // Recording is stopped again so the test ends with the rig idle.
    rig.recorder->setRecording(false);
    ViewModelRig::settle();
}

TEST_F(TranscriptionViewModelTest, SelectedModelFollowsLoadedNameAndFirstAvailableModel) {
    struct Case {
        std::optional<std::string> loaded;
        std::vector<std::string> available;
        std::string expected;
    } cases[] = {
        {std::nullopt, {"a.bin", "b.bin"}, "a.bin"},  // first available when nothing chosen
        {"b.bin", {"a.bin", "b.bin"}, "b.bin"},       // a loaded model wins
        {std::nullopt, {}, ""},                       // nothing to choose
    };
    // Each case has its own rig, so the services and the view model start empty.
    for (const auto& c : cases) {
        ViewModelRig local;
        local.models->setAvailable(c.available);
        if (c.loaded) local.models->setLoaded(true, c.loaded);
        auto vm = local.make();
        ViewModelRig::settle();
        // The loaded name wins over the available list; with neither, the selection is empty.
        EXPECT_EQ(vm->selectedModel(), c.expected);
    }

    // A loaded name replaces another selection; an unload leaves the selection alone.
    auto vm = rig.make();
    rig.models->setAvailable({"a.bin"});
    ViewModelRig::settle();
    ASSERT_EQ(vm->selectedModel(), "a.bin");
    rig.models->setLoaded(true, "c.bin");
    ViewModelRig::settle();
    // A newly loaded name replaces the selection even though c.bin is not among the available
    // models.
    EXPECT_EQ(vm->selectedModel(), "c.bin");
    rig.models->setLoaded(false, std::nullopt);
    ViewModelRig::settle();
    // Unloading keeps c.bin selected.
    EXPECT_EQ(vm->selectedModel(), "c.bin");
}

TEST_F(TranscriptionViewModelTest, LanguageReachesProcessorDefaultsAndLogEveryTime) {
    struct Case {
        std::string language;
        std::optional<std::string> processor;
        std::string logged;
    } cases[] = {
        {"auto", std::nullopt, "Whisper language: auto-detect"},
        {"de", "de", "Whisper language: de"},
        {"Auto", "Auto", "Whisper language: Auto"},
    };
    // A stored language is read in the constructor and applied to the processor at once, without a
    // settle.
    rig.defaults->setString(TranscriptionViewModel::whisperLanguageKey, "fr");
    auto vm = rig.make();
    EXPECT_EQ(vm->whisperLanguage(), "fr");
    EXPECT_EQ(rig.processor->get_language(), "fr");
    // Only the exact "auto" means auto-detect: "Auto" goes to the processor and the defaults
    // unchanged.
    for (const auto& c : cases) {
        // The log is cleared for each case, so has() finds only this call's line.
        rig.log.lines.clear();
        vm->setWhisperLanguage(c.language);
        EXPECT_EQ(rig.processor->get_language(), c.processor) << c.language;
        EXPECT_EQ(rig.defaults->stringForKey(TranscriptionViewModel::whisperLanguageKey),
                  c.language);
        EXPECT_TRUE(rig.log.has(LogSinkLevel::info, c.logged)) << c.language;
    }
    // The same value again is applied again.
    rig.log.lines.clear();
    // Setting the same value again is not skipped: it logs exactly one line.
    vm->setWhisperLanguage("Auto");
    EXPECT_EQ(rig.log.lines.size(), 1u);
}

TEST_F(TranscriptionViewModelTest, ActivePromptIsTrimmedAppliedAndReappliedOnEveryChange) {
    // One prompt text has whitespace around it, the other is nothing but whitespace.
    rig.prompts->addPrompt("Medical", "  cardiology, stent\n");
    rig.prompts->addPrompt("Blank", " \n\t ");
    // Indices 1 and 2, because the store already holds one prompt before these two are added.
    const auto medical = rig.prompts->prompts()[1].id;
    const auto blank = rig.prompts->prompts()[2].id;
    auto vm = rig.make();

    // The prompt is applied through the store's callback within the call, without a settle.
    rig.prompts->setActivePrompt(medical);
    // Whitespace is trimmed at both ends, the trailing newline included.
    EXPECT_EQ(rig.processor->get_initial_prompt(), "cardiology, stent");
    EXPECT_TRUE(
        rig.log.has(LogSinkLevel::info, "Active prompt 'Medical' applied: \"cardiology, stent\""));

    rig.prompts->setActivePrompt(blank);
    // A prompt that trims to nothing clears the processor's prompt to nullopt rather than passing
    // an empty string.
    EXPECT_EQ(rig.processor->get_initial_prompt(), std::nullopt);
    EXPECT_TRUE(rig.log.has(LogSinkLevel::info, "Active prompt 'Blank' cleared"));

    // Editing the active prompt's text reaches the processor through the same callback.
    rig.prompts->updatePrompt(blank, "Blank", "now with words");
    // Edits to the prompt that is active reach the processor at once, trimmed like the original
    // text.
    EXPECT_EQ(rig.processor->get_initial_prompt(), "now with words");

    // An active id no prompt carries clears the prompt.
    rig.defaults->setString(NamedPromptStore::kActivePromptIDKey,
                            "11111111-2222-3333-4444-555555555555");
    // A second rig shares the defaults and builds its store on them, so it reads the active id
    // stored above, which no prompt carries.
    ViewModelRig other;
    other.defaults = rig.defaults;
    other.prompts = std::make_shared<NamedPromptStore>(rig.defaults);
    auto vm2 = other.make();
    EXPECT_EQ(other.processor->get_initial_prompt(), std::nullopt);
    // With no prompt found, the log names it 'none'.
    EXPECT_TRUE(other.log.has(LogSinkLevel::info, "Active prompt 'none' cleared"));
}

TEST_F(TranscriptionViewModelTest, HistoryOperationsCallTheServiceAndReportFailuresInContext) {
    auto vm = rig.make();
    ViewModelRig::settle();
    // The first page is loaded once, by the constructor.
    ASSERT_EQ(rig.history->calls, std::vector<std::string>{"load 0"});
    rig.history->calls.clear();

    // Each case pairs an operation with the call the history double records and the message shown
    // when the store fails.
    struct Case {
        std::function<void(TranscriptionViewModel&, std::function<void()>)> run;
        std::string call;
        std::string error;  // shown when the store fails with a database error
    } cases[] = {
        {[](auto& v, auto done) { v.loadHistory(20, done); }, "load 20",
         "Failed to load history: Database error"},
        {[](auto& v, auto done) { v.searchHistory("", 40, done); }, "load 40",
         "Failed to search history: Database error"},
        {[](auto& v, auto done) { v.searchHistory(" ", 0, done); }, "search ' ' 0",
         "Failed to search history: Database error"},
        {[](auto& v, auto done) { v.deleteTranscript(testing::transcriptRow(7, "x"), done); },
         "delete 7", "Failed to delete: Database error"},
        {[](auto& v, auto done) { v.clearHistory(done); }, "clear",
         "Failed to clear history: Database error"},
    };
    // The messages show only the kind's text, "Database error", never the detail "disk I/O".
    const auto failure = std::make_exception_ptr(
        quorvale::core::CoreError(quorvale::core::CoreError::Kind::DatabaseError, "disk I/O"));
    // An empty search is recorded as a load of the same size, while a single space is searched as
    // given.
    for (const auto& c : cases) {
        // Each case runs once succeeding and once failing, and the error is cleared before each
        // run so a leftover message cannot pass the check.
        for (bool fails : {false, true}) {
            rig.history->calls.clear();
            rig.history->failure = fails ? failure : nullptr;
            vm->setError(std::nullopt);
            bool finished = false;
            c.run(*vm, [&] { finished = true; });
            // The operations finish asynchronously; the completion callback is awaited before the
            // calls and the error are read.
            ASSERT_TRUE(waitFor([&] { return finished; }));
            EXPECT_EQ(rig.history->calls, std::vector<std::string>{c.call});
            if (fails)
                EXPECT_EQ(vm->error(), c.error) << c.call;
            else
                EXPECT_EQ(vm->error(), std::nullopt) << c.call;
        }
    }
}

// A failing first load makes only the "load 0" call and shows no error.
TEST_F(TranscriptionViewModelTest, FailingFirstHistoryLoadLeavesNoError) {
    rig.history->failure = std::make_exception_ptr(std::runtime_error("locked"));
    auto vm = rig.make();
    ViewModelRig::settle();
    EXPECT_EQ(rig.history->calls, std::vector<std::string>{"load 0"});
    EXPECT_EQ(vm->error(), std::nullopt);
}

// A history file that could not be read was moved aside: the Transcribe page's notice says
// where, whether that happened before the view model was made or while it runs.
TEST_F(TranscriptionViewModelTest, AHistoryMovedAsideIsShownWithItsNewPlace) {
    const std::string notice =
        "The transcript history could not be read. It was moved to "
        "/data/quorvale/transcripts-unreadable-2026-12-14-201530.db and "
        "a new history was started.";
    // The moved path is announced before the view model exists; the notice shows after the first
    // settle.
    rig.history->setMovedAside("/data/quorvale/transcripts-unreadable-2026-12-14-201530.db");
    auto vm = rig.make();
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(), notice);

    // A notice cleared with setError does not come back on later turns by itself.
    vm->setError(std::nullopt);
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(), std::nullopt) << "dismissed, it stays away";
    // A new announcement while the view model runs shows the new path.
    rig.history->setMovedAside("/data/quorvale/transcripts-unreadable-2026-12-14-201530-2.db");
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(),
              "The transcript history could not be read. It was moved to "
              "/data/quorvale/transcripts-unreadable-2026-12-14-201530-2.db and a "
              "new history was started.");
}

// The entries kept from the moved file are told with it, also when they were copied later (a
// full disk). The notice is seen once the user dismisses it; an error that merely replaces it
// (a new recording clears the banner) leaves it to be told again at the next launch.
TEST_F(TranscriptionViewModelTest, AMovedHistoryTellsTheEntriesKeptUntilDismissed) {
    const std::string moved = "/data/quorvale/transcripts-unreadable-2026-12-14-201530.db";
    const std::string notice = "The transcript history could not be read. It was moved to " +
                               moved + " and a new history was started.";
    rig.history->setMovedAside(moved);
    auto vm = rig.make();
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(), notice);
    // KeptEntries holds the kept and the unreadable counts; the sentence appended to the notice is
    // singular for 1, and the unreadable clause appears only when that count is non-zero.
    const std::pair<HistoryServiceProtocol::KeptEntries, std::string> cases[] = {
        {{50, 0}, " 50 entries were kept."},
        {{1, 0}, " 1 entry was kept."},
        {{69991, 9}, " 69991 entries were kept; 9 could not be read."},
        {{0, 3}, " 0 entries were kept; 3 could not be read."},
    };
    for (const auto& [kept, told] : cases) {
        // Each new count replaces the earlier sentence instead of adding another.
        rig.history->setKeptEntries(kept);
        ViewModelRig::settle();
        EXPECT_EQ(vm->error(), notice + told);
    }

    // setError(nullopt) clears the banner without marking the notice seen; only dismissError
    // counts.
    vm->setError(std::nullopt);
    EXPECT_EQ(rig.history->seen, 0);
    // New counts bring the notice back so that it can be dismissed.
    rig.history->setKeptEntries({50, 0});
    ViewModelRig::settle();
    vm->dismissError();
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_EQ(rig.history->seen, 1);
    // Dismissing any other error leaves the count unchanged.
    vm->setError("Transcription failed");
    vm->dismissError();
    EXPECT_EQ(rig.history->seen, 1) << "only the notice counts as seen";
}

// A dictation typed but lost to the history is said on the Transcribe page, also after the
// history announced that it moved its file aside.
TEST_F(TranscriptionViewModelTest, AFailedSaveIsShown) {
    auto vm = rig.make();
    ViewModelRig::settle();
    rig.history->setMovedAside("/data/quorvale/transcripts-unreadable-2026-12-14-201530.db");
    // A failed save replaces the moved-aside notice with its own message, the error kind's text
    // after the prefix.
    emit rig.history->saveFailed(std::make_exception_ptr(
        quorvale::core::CoreError::databaseError("Failed to insert transcript: disk is full")));
    ViewModelRig::settle();
    // value_or keeps a missing error readable in the failure output.
    EXPECT_EQ(vm->error().value_or("none"), "Typed but not saved to history: Database error");
}

TEST_F(TranscriptionViewModelTest, PushToTalkRecordsWithOverlayAndTranscribesOnRelease) {
    makeReady();
    auto vm = rig.make();
    ViewModelRig::settle();
    // An earlier error, which starting push-to-talk clears.
    vm->setError("old failure");

    // Recording starts within handleHotkeyEvent; the overlay shows only later, hence the wait.
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    EXPECT_TRUE(vm->isHotkeyRecording());
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_EQ(rig.recorder->starts, 1);
    ASSERT_TRUE(waitFor([&] { return rig.notch->isVisible(); }));

    // The level reaches the overlay only during push-to-talk.
    rig.recorder->setLevel(0.6f);
    ViewModelRig::settle();
    // During push-to-talk the recorder's level is passed to the overlay unchanged.
    EXPECT_FLOAT_EQ(rig.notch->audioState()->level(), 0.6f);

    // Released: while the recording is transcribed the overlay stays, in its compact form,
    // until the text is typed.
    rig.pipeline->hold = true;
    // hold keeps the pipeline transcribing, so the compact overlay can be seen while it works.
    vm->handleHotkeyEvent(HotkeyEvent::stopRecording);
    EXPECT_FALSE(vm->isHotkeyRecording());
    ASSERT_TRUE(waitFor([&] {
        return rig.notch->controller()->state() == platform::notch::NotchController::State::compact;
    }));
    // A short wait plus a settle shows the overlay does not leave by itself while the
    // transcription is held.
    QTest::qWait(100);
    ViewModelRig::settle();
    EXPECT_TRUE(rig.notch->isVisible());
    EXPECT_TRUE(rig.pipeline->isTranscribing());
    rig.pipeline->hold = false;
    // Releasing the hold lets "hello world" arrive; the overlay then hides and its level falls
    // back to 0.
    rig.pipeline->release();
    ASSERT_TRUE(waitFor([&] { return vm->transcription() == "hello world"; }));
    ASSERT_TRUE(waitFor([&] { return !rig.notch->isVisible(); }));
    EXPECT_FLOAT_EQ(rig.notch->audioState()->level(), 0.0f);
    // One release, one pipeline stop.
    EXPECT_EQ(rig.pipeline->stopCalls, 1);

    // From the button, the overlay is left alone and gets no level.
    vm->startRecording();
    rig.recorder->setLevel(0.4f);
    ViewModelRig::settle();
    // The view model still reports the level, for its own page.
    EXPECT_FLOAT_EQ(vm->audioLevel(), 0.4f);
    EXPECT_FLOAT_EQ(rig.notch->audioState()->level(), 0.0f);
    EXPECT_FALSE(rig.notch->isVisible());
    vm->stopRecordingAndTranscribe();
    // The wait covers both the stop and the end of the transcription, so nothing is still running
    // when the rig is destroyed.
    ASSERT_TRUE(waitFor([&] { return rig.pipeline->stopCalls == 2 && !vm->isTranscribing(); }));
}

TEST_F(TranscriptionViewModelTest, PushToTalkRefusalsLeaveNothingRecordingAndReleaseDoesNothing) {
    struct Case {
        const char* name;
        std::function<void(ViewModelRig&)> arrange;
        bool withPipeline;
        std::optional<std::string> error;  // none: the earlier error is left as it was
        std::string logged;
        // Refusals log as warnings unless a case says otherwise; the missing pipeline and the
        // failed recorder start log as errors.
        LogSinkLevel level = LogSinkLevel::warning;
    } cases[] = {
        {"no model", [](ViewModelRig&) {}, true, "Hotkey: Activate a model first",
         "Hotkey: Cannot record — no active model loaded"},
        {"no microphone",
         [](ViewModelRig& r) {
             r.models->setLoaded(true, "m.bin");
             r.recorder->permission = false;
         },
         true, "Hotkey: Microphone permission required",
         "Hotkey: Cannot record — no mic permission"},
        {"already recording",
         [](ViewModelRig& r) {
             r.models->setLoaded(true, "m.bin");
             // The recorder reports recording before the view model exists; the settle delivers
             // it, so the hotkey start is ignored and the earlier error stays.
             r.recorder->setRecording(true);
         },
         true, std::nullopt, "Hotkey: Already recording, ignoring"},
        {"no pipeline", [](ViewModelRig& r) { r.models->setLoaded(true, "m.bin"); }, false,
         "Hotkey: Transcription is unavailable", "Hotkey: Cannot record — no transcription service",
         LogSinkLevel::error},
        {"recorder fails to start",
         [](ViewModelRig& r) {
             r.models->setLoaded(true, "m.bin");
             // The recorder double's start message shows in the error after a "Hotkey: " prefix.
             r.recorder->startFailure = "Failed to start audio engine: device busy";
         },
         true, "Hotkey: Failed to start audio engine: device busy",
         "Hotkey: Recording did not start — Failed to start audio engine: device busy",
         LogSinkLevel::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewModelRig local;
        c.arrange(local);
        // Counted after arrange, so any start made while arranging is left out.
        const int startsBefore = local.recorder->starts;
        auto vm = local.make(c.withPipeline);
        ViewModelRig::settle();
        // A known earlier error separates a refusal that leaves it from one that replaces it.
        vm->setError("earlier");

        vm->handleHotkeyEvent(HotkeyEvent::startRecording);
        EXPECT_EQ(vm->error(), c.error.value_or("earlier"));
        EXPECT_TRUE(local.log.has(c.level, c.logged));
        EXPECT_FALSE(vm->isHotkeyRecording());
        // At most one start: only the failing-recorder case reaches the recorder, and none may
        // start twice.
        EXPECT_LE(local.recorder->starts - startsBefore, 1);
        ViewModelRig::settle();
        EXPECT_FALSE(local.notch->isVisible());

        // The release after a refusal must not stop the pipeline; it is only logged.
        vm->handleHotkeyEvent(HotkeyEvent::stopRecording);
        ViewModelRig::settle();
        EXPECT_EQ(local.pipeline->stopCalls, 0);
        EXPECT_TRUE(local.log.has(LogSinkLevel::info, "stopRecordingFromHotkey() called"));
    }
}

TEST_F(TranscriptionViewModelTest, ParakeetWithItsModelLoadedMayRecordWithoutWhisper) {
    rig.defaults->setString(ActiveModelManager::activeEngineKey, "parakeet");
    // The active engine is read from the stored key, so Parakeet is active before the view model
    // is made.
    rig.activeModels->loadActiveEngine();
    ASSERT_EQ(rig.activeModels->activeEngine(), TranscriptionEngineKind::parakeet);
    auto vm = rig.make();
    EXPECT_FALSE(vm->isActiveModelLoaded());
    rig.models->setLoaded(true, "m.bin");  // Whisper's model does not count for Parakeet
    EXPECT_FALSE(vm->isActiveModelLoaded());
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    // The refusal is the same no-model error Whisper gets.
    EXPECT_EQ(vm->error(), "Hotkey: Activate a model first");
}

// The complaint about a missing model goes once a model is active; other failures stay.
TEST_F(TranscriptionViewModelTest, NoModelErrorClearsOnceAModelIsActive) {
    rig.recorder->permission = true;
    auto vm = rig.make();
    ViewModelRig::settle();
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    ASSERT_EQ(vm->error(), "Hotkey: Activate a model first");
    // Loading a model clears that message, and only that one.
    rig.models->setLoaded(true, "ggml-base.bin");
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(), std::nullopt);

    // A later failure is not the model's business and is kept when a model loads again.
    rig.models->setLoaded(false, "ggml-base.bin");
    ViewModelRig::settle();
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    vm->setError("Transcription failed: out of memory");
    rig.models->setLoaded(true, "ggml-base.bin");
    ViewModelRig::settle();
    EXPECT_EQ(vm->error(), "Transcription failed: out of memory");
}

// A dictation that fails still takes its compact overlay away, with the failure.
TEST_F(TranscriptionViewModelTest, TheOverlayGoesWhenTheTranscriptionFails) {
    makeReady();
    // The pipeline double fails the transcription with a transcriptionFailed error.
    rig.pipeline->failure =
        std::make_exception_ptr(TranscriptionError::transcriptionFailed(nullptr));
    auto vm = rig.make();
    ViewModelRig::settle();
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    ASSERT_TRUE(waitFor([&] { return rig.notch->isVisible(); }));
    vm->handleHotkeyEvent(HotkeyEvent::stopRecording);
    ASSERT_TRUE(waitFor([&] { return vm->error().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return !rig.notch->isVisible(); }));
    // The controller itself ends hidden, not only the window.
    EXPECT_EQ(rig.notch->controller()->state(), platform::notch::NotchController::State::hidden);
}

TEST_F(TranscriptionViewModelTest, StopButtonDuringPushToTalkEndsItSoReleaseCannotTranscribeAgain) {
    makeReady();
    auto vm = rig.make();
    ViewModelRig::settle();
    vm->handleHotkeyEvent(HotkeyEvent::startRecording);
    ASSERT_TRUE(vm->isHotkeyRecording());
    ASSERT_TRUE(waitFor([&] { return rig.notch->isVisible(); }));

    // The button stops push-to-talk, so isHotkeyRecording is false before the key is released.
    vm->stopRecordingAndTranscribe();  // the page's stop button
    EXPECT_FALSE(vm->isHotkeyRecording());
    vm->handleHotkeyEvent(HotkeyEvent::stopRecording);  // the release that follows
    ASSERT_TRUE(waitFor([&] { return vm->transcription() == "hello world"; }));
    ASSERT_TRUE(waitFor([&] { return !rig.notch->isVisible(); }));
    ViewModelRig::settle();
    // One pipeline stop despite button and release: the release finds push-to-talk already ended.
    EXPECT_EQ(rig.pipeline->stopCalls, 1);
    EXPECT_EQ(vm->error(), std::nullopt);
}

TEST_F(TranscriptionViewModelTest, StopWithNothingRecordingDoesNothing) {
    makeReady();
    auto vm = rig.make();
    ViewModelRig::settle();
    // A stop with nothing recording is ignored: no pipeline call and no error.
    vm->stopRecordingAndTranscribe();
    vm->startRecording();
    vm->stopRecordingAndTranscribe();
    vm->stopRecordingAndTranscribe();  // a second click on the way out
    ASSERT_TRUE(waitFor([&] { return vm->transcription() == "hello world"; }));
    ViewModelRig::settle();
    // Three stops, one pipeline stop: only the one made while recording counts.
    EXPECT_EQ(rig.pipeline->stopCalls, 1);
    EXPECT_EQ(vm->error(), std::nullopt);
}

TEST_F(TranscriptionViewModelTest, ButtonStartAndStopReportPipelineFailuresInContext) {
    auto vm = rig.make();
    ViewModelRig::settle();
    // Permission withdrawn after the settle; the refusal from the button carries a "Recording: "
    // prefix.
    rig.recorder->permission = false;
    vm->startRecording();
    EXPECT_EQ(vm->error(), "Recording: Permission denied");

    rig.recorder->permission = true;
    // The failure surfaces only on stop, with a "Transcription: " prefix and an empty
    // transcription; the start succeeds and clears the error.
    rig.pipeline->failure = std::make_exception_ptr(TranscriptionError::noSpeechDetected());
    vm->startRecording();
    EXPECT_EQ(vm->error(), std::nullopt);
    vm->stopRecordingAndTranscribe();
    ASSERT_TRUE(waitFor([&] { return vm->error().has_value(); }));
    EXPECT_EQ(vm->error(), "Transcription: No speech was detected in the recording.");
    EXPECT_EQ(vm->transcription(), "");

    ViewModelRig none;
    // A rig without a pipeline: each button logs an error and the recorder is never started.
    auto without = none.make(false);
    without->startRecording();
    without->stopRecordingAndTranscribe();
    EXPECT_TRUE(none.log.has(LogSinkLevel::error,
                             "transcriptionService is nil — recording will not start"));
    EXPECT_TRUE(none.log.has(LogSinkLevel::error,
                             "transcriptionService is nil — transcription will not happen"));
    EXPECT_EQ(none.recorder->starts, 0);
}

TEST_F(TranscriptionViewModelTest, MenuKeysOpenMoveAndSwitchTheActivePrompt) {
    rig.prompts->addPrompt("Code", "C++ and Qt");
    rig.prompts->addPrompt("Mail", "Dear team");
    auto vm = rig.make();
    // Listening installs the tap double, through which the key events below pass.
    rig.hotkeys->startListening();
    ViewModelRig::settle();
    ASSERT_TRUE(rig.tap->isInstalled());

    // Right Super + Right Alt opens the menu; the menu keys are then taken.
    rig.tap->modifier(rightCommand, true);
    rig.tap->modifier(rightOption, true);
    rig.tap->modifier(rightOption, false);
    rig.tap->modifier(rightCommand, false);
    // The menu is awaited only after the whole press and release of both keys.
    ASSERT_TRUE(waitFor([&] { return rig.menu->isVisible(); }));
    EXPECT_TRUE(rig.hotkeys->isMenuOpen());
    EXPECT_TRUE(rig.log.has(LogSinkLevel::info, "Menu overlay opened via hotkey"));

    // keyDown returns true when the manager takes the key from other applications.
    EXPECT_TRUE(rig.tap->keyDown(downArrow));
    EXPECT_TRUE(rig.tap->keyDown(downArrow));
    EXPECT_TRUE(rig.tap->keyDown(downArrow));  // stays on the last row
    // Three presses from row 0 end on row 2, the last of the three prompts (the store's first plus
    // the two added).
    ASSERT_TRUE(waitFor([&] { return rig.menu->menuState()->selectedIndex() == 2; }));
    // Return picks the highlighted prompt, closes the menu and applies its text to the processor.
    EXPECT_TRUE(rig.tap->keyDown(returnKey));
    ASSERT_TRUE(waitFor([&] { return !rig.hotkeys->isMenuOpen(); }));
    EXPECT_EQ(rig.prompts->activePromptID(), rig.prompts->prompts()[2].id);
    EXPECT_EQ(rig.processor->get_initial_prompt(), "Dear team");
    EXPECT_TRUE(rig.log.has(LogSinkLevel::info, "Switched to prompt: Mail"));
    ASSERT_TRUE(waitFor([&] { return !rig.menu->isVisible(); }));

    // With the menu closed the arrow keys go to other applications.
    EXPECT_FALSE(rig.tap->keyDown(downArrow));
}

TEST_F(TranscriptionViewModelTest, SelectionBeyondTheListIsIgnoredAndTheMenuStaysOpen) {
    auto vm = rig.make();
    // Added after the view model is made; the menu reads the store's current list.
    rig.prompts->addPrompt("Second", "two");
    vm->handleHotkeyEvent(HotkeyEvent::toggleMenu);
    ASSERT_TRUE(waitFor([&] { return rig.menu->isVisible(); }));
    // Row 1 is selected while it exists.
    rig.menu->menuState()->setSelectedIndex(1);
    const QUuid second = rig.prompts->prompts()[1].id;  // a copy: the list changes underneath
    // Deleting leaves a single prompt, so the selected row 1 points past the list.
    rig.prompts->deletePrompt(second);
    const auto active = rig.prompts->activePromptID();
    // The selection past the list is ignored: the active prompt is unchanged and the menu stays
    // open.
    vm->handleHotkeyEvent(HotkeyEvent::menuSelect);
    EXPECT_EQ(rig.prompts->activePromptID(), active);
    EXPECT_TRUE(rig.hotkeys->isMenuOpen());
    // toggleMenu again closes the open menu.
    vm->handleHotkeyEvent(HotkeyEvent::toggleMenu);
    EXPECT_FALSE(rig.hotkeys->isMenuOpen());
    EXPECT_TRUE(rig.log.has(LogSinkLevel::info, "Menu overlay closed via hotkey"));
    // The text action's event changes nothing here.
    vm->handleHotkeyEvent(HotkeyEvent::runTextAction);
    EXPECT_EQ(vm->error(), std::nullopt);
}

TEST_F(TranscriptionViewModelTest, PushToTalkThroughTheHotkeyManager) {
    makeReady();
    auto vm = rig.make();
    rig.hotkeys->startListening();
    ViewModelRig::settle();
    // Left Super + Left Alt is push-to-talk's starting preset; holding both starts recording
    // through the manager.
    rig.tap->modifier(leftCommand, true);
    rig.tap->modifier(leftOption, true);
    ASSERT_TRUE(waitFor([&] { return rig.recorder->isRecording(); }));
    // Releasing the keys ends push-to-talk and transcribes, with one pipeline stop.
    rig.tap->modifier(leftOption, false);
    rig.tap->modifier(leftCommand, false);
    ASSERT_TRUE(waitFor([&] { return vm->transcription() == "hello world"; }));
    EXPECT_EQ(rig.pipeline->stopCalls, 1);
}

}  // namespace
}  // namespace parlowen
