/*
 * Implements the dictation view model, which mirrors service state, starts and stops recordings,
 * drives the two overlays and applies language and prompt settings. The constructor picks service
 * fallbacks, applies the saved language and active prompt, and wires every service signal through
 * bindLater, which posts each value to the main queue and applies it only if the view model still
 * exists. Recording from the page and from push-to-talk share recordingStarted_,
 * isHotkeyRecording_ and the overlay counters, so the overlay hides only when its own dictation
 * ends. History calls go through runHistoryOperation, which turns failures into the published
 * error.
 */
#include "TranscriptionViewModel.hpp"

#include <algorithm>

#include "common/ErrorDescription.hpp"
#include "common/ErrorMessages.hpp"
#include "common/UserCharacters.hpp"
#include "dictation/AudioRecording.hpp"
#include "dictation/HistoryServiceProtocol.hpp"
#include "dictation/TranscriptionServiceProtocol.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "models/VadServiceProtocol.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "settings/UserDefaults.hpp"
#include "ui/MainQueue.hpp"
#include "ui/overlays/MenuOverlayManager.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace parlowen {

namespace {

// Spells a flag for the hotkey log line.
const char* boolText(bool value) { return value ? "true" : "false"; }

// White space and line breaks at both ends, as Unicode defines them.
std::string trimmed(const std::string& text) {
    // The text goes through QString as UTF-8 and back; for example "  hi\n" gives "hi", and an
    // all-blank text gives an empty string, which applyActivePrompt treats as no prompt.
    return QString::fromStdString(text).trimmed().toStdString();
}

// Assigns and notifies on every assignment, changed or not, as observers of published state
// expect.
template <typename T, typename Signal>
void publish(TranscriptionViewModel* self, T& field, T value, Signal signal) {
    field = std::move(value);
    // `signal` is a pointer to a member signal such as &TranscriptionViewModel::errorChanged,
    // called on `self`.
    emit(self->*signal)();
}

}  // namespace

// Members are set in declaration order, so the fallbacks for the model manager and the defaults
// are in place before the body reads defaults_; from here on the body uses s_, never the
// moved-from `services`.
TranscriptionViewModel::TranscriptionViewModel(Services services, Options options, QObject* parent)
    : QObject(parent),
      s_(std::move(services)),
      activeModelManager_(options.activeModelManager ? options.activeModelManager
                                                     : &ActiveModelManager::shared()),
      defaults_(options.defaults ? options.defaults : platform::settings::UserDefaults::standard()),
      log_(std::move(options.log)) {
    // A missing key reads as "auto", and applyWhisperLanguage writes that value back, so the key
    // is stored after the first launch.
    whisperLanguage_ = defaults_->stringForKey(whisperLanguageKey).value_or("auto");
    applyWhisperLanguage();

    // The store's callback is a plain std::function, not a Qt connection, so destruction does not
    // cut it. The destructor clears it, and the QPointer turns any call that still gets through
    // into nothing.
    QPointer<TranscriptionViewModel> weak(this);
    s_.namedPromptStore->onActivePromptChanged = [weak] {
        if (weak) weak->applyActivePrompt();
    };
    // Applied once here so the processor has the current prompt before any change is reported.
    applyActivePrompt();
    setupBindings();
    subscribeToHotkeyEvents();
    if (s_.historyService) {
        // The first page; a failure here is neither logged nor shown.
        s_.historyService->loadHistory(0, {});
    }
}

TranscriptionViewModel::~TranscriptionViewModel() {
    // The store is shared and can outlive this object, so its callback must not keep pointing
    // here.
    if (s_.namedPromptStore) s_.namedPromptStore->onActivePromptChanged = nullptr;
}

void TranscriptionViewModel::log(LogSinkLevel level, const char* category,
                                 const std::string& message) const {
    if (log_) log_(level, category, message);
}

// Any new error, and clearing one, drops both markers. Callers that need a marker (the
// missing-model check, the moved-history notice) set it after calling this.
void TranscriptionViewModel::setError(std::optional<std::string> error) {
    errorWantsModel_ = false;
    historyNotice_.reset();
    publish(this, error_, std::move(error), &TranscriptionViewModel::errorChanged);
}

void TranscriptionViewModel::dismissError() {
    // The notice counts as seen only while it is still the error shown; a later error has already
    // reset historyNotice_, so dismissing that one does not mark the notice.
    if (historyNotice_ && error_ == historyNotice_ && s_.historyService)
        s_.historyService->movedAsideSeen();
    setError(std::nullopt);
}

void TranscriptionViewModel::setTranscription(std::string text) {
    publish(this, transcription_, std::move(text), &TranscriptionViewModel::transcriptionChanged);
}

// Publishes first and then applies, and applying also writes the value to the defaults.
void TranscriptionViewModel::setWhisperLanguage(std::string language) {
    publish(this, whisperLanguage_, std::move(language),
            &TranscriptionViewModel::whisperLanguageChanged);
    applyWhisperLanguage();
}

// Reads the services directly rather than isModelLoaded_, which follows the service one event-loop
// turn late and only covers the Whisper model.
bool TranscriptionViewModel::isActiveModelLoaded() const {
    if (activeModelManager_->activeEngine() == TranscriptionEngineKind::parakeet)
        return activeModelManager_->parakeetModelLoaded();
    return s_.modelService->isModelLoaded();
}

// Connected to the mirrored Whisper load state and to both ActiveModelManager signals, so either
// engine becoming ready clears the complaint.
void TranscriptionViewModel::clearErrorOnceAModelIsActive() {
    // The complaint about a missing model is void once one is active; any later failure
    // has replaced it (and reset the flag) before this runs.
    if (errorWantsModel_ && isActiveModelLoaded()) setError(std::nullopt);
}

// --- Language and prompt ---

void TranscriptionViewModel::applyWhisperLanguage() {
    const std::string language = whisperLanguage_;
    // "auto" becomes no language so the processor detects it; any other value, for example "de",
    // is passed on unchanged.
    const bool automatic = language == "auto";
    s_.audioProcessor->set_language(automatic ? std::nullopt : std::optional(language));
    defaults_->setString(whisperLanguageKey, language);
    log(LogSinkLevel::info, "Settings",
        "Whisper language: " + (automatic ? std::string("auto-detect") : language));
}

void TranscriptionViewModel::applyActivePrompt() {
    const auto& store = *s_.namedPromptStore;
    const auto& prompts = store.prompts();
    // The active prompt is looked up by id. An id not in the list, or a prompt whose text is blank
    // after trimming, clears the processor's prompt, and the log then names "none" or the prompt.
    const auto found = std::find_if(prompts.begin(), prompts.end(), [&](const NamedPrompt& p) {
        return p.id == store.activePromptID();
    });
    std::optional<std::string> prompt;
    if (found != prompts.end()) {
        auto text = trimmed(found->text);
        if (!text.empty()) prompt = std::move(text);
    }
    s_.audioProcessor->set_initial_prompt(prompt);
    const std::string name = found != prompts.end() ? found->name : "none";
    log(LogSinkLevel::info, "Settings",
        "Active prompt '" + name + "' " + (prompt ? "applied: \"" + *prompt + "\"" : "cleared"));
}

// --- Bindings ---

template <typename Source, typename Signal, typename Get, typename Apply>
void TranscriptionViewModel::bindLater(Source* source, Signal signal, Get get, Apply apply) {
    QPointer<TranscriptionViewModel> weak(this);
    // `get` is called when the signal fires, so each post carries the value of that moment, and
    // `apply` runs only if the view model still exists when the post arrives.
    auto deliver = [weak, apply](auto value) {
        platform::ui::MainQueue::async([weak, apply, value = std::move(value)]() mutable {
            if (weak) apply(*weak, std::move(value));
        });
    };
    // The current value is posted at once, so the mirror is filled one turn after construction
    // without waiting for a first change.
    deliver(get());
    // With `this` as context the connection ends when the view model is destroyed; posts already
    // queued are caught by the weak check instead.
    connect(source, signal, this, [get, deliver] { deliver(get()); });
}

void TranscriptionViewModel::setupBindings() {
    using VM = TranscriptionViewModel;
    auto* model = s_.modelService.get();
    bindLater(
        model, &ModelServiceProtocol::isModelLoadedChanged,
        [model] { return model->isModelLoaded(); },
        [](VM& vm, bool v) {
            publish(&vm, vm.isModelLoaded_, v, &VM::isModelLoadedChanged);
            vm.clearErrorOnceAModelIsActive();
        });
    // Not passed through bindLater: the handler reads the services itself, so it needs no value
    // delivered.
    connect(activeModelManager_, &ActiveModelManager::activeEngineChanged, this,
            &TranscriptionViewModel::clearErrorOnceAModelIsActive);
    connect(activeModelManager_, &ActiveModelManager::parakeetModelLoadedChanged, this,
            &TranscriptionViewModel::clearErrorOnceAModelIsActive);
    bindLater(
        model, &ModelServiceProtocol::loadedModelNameChanged,
        [model] { return model->loadedModelName(); },
        [](VM& vm, std::optional<std::string> v) {
            publish(&vm, vm.loadedModelName_, v, &VM::loadedModelNameChanged);
            // A loaded model also becomes the selection, while an unload (no name) leaves the
            // selection as it was.
            if (v) publish(&vm, vm.selectedModel_, *v, &VM::selectedModelChanged);
        });
    bindLater(
        model, &ModelServiceProtocol::isLoadingModelChanged,
        [model] { return model->isLoadingModel(); },
        [](VM& vm, bool v) { publish(&vm, vm.isLoadingModel_, v, &VM::isLoadingModelChanged); });
    bindLater(
        model, &ModelServiceProtocol::loadingModelNameChanged,
        [model] { return model->loadingModelName(); },
        [](VM& vm, std::optional<std::string> v) {
            publish(&vm, vm.loadingModelName_, v, &VM::loadingModelNameChanged);
        });
    bindLater(
        model, &ModelServiceProtocol::availableModelsChanged,
        [model] { return model->availableModels(); },
        [](VM& vm, std::vector<std::string> v) {
            publish(&vm, vm.availableModels_, v, &VM::availableModelsChanged);
            // Defaults the selection to the first model only when nothing is selected and nothing
            // is loaded; for example, with {"base", "small"} and no selection, "base" is chosen.
            if (vm.selectedModel_.empty() && !vm.loadedModelName_ && !v.empty())
                publish(&vm, vm.selectedModel_, v.front(), &VM::selectedModelChanged);
        });

    auto* recorder = s_.audioRecorder.get();
    bindLater(
        recorder, &AudioRecording::isRecordingChanged,
        [recorder] { return recorder->isRecording(); },
        [](VM& vm, bool v) { publish(&vm, vm.isRecording_, v, &VM::isRecordingChanged); });
    bindLater(
        recorder, &AudioRecording::audioLevelChanged, [recorder] { return recorder->audioLevel(); },
        [](VM& vm, float v) {
            publish(&vm, vm.audioLevel_, v, &VM::audioLevelChanged);
            // The level reaches the notch overlay only while a push-to-talk recording runs.
            if (vm.isHotkeyRecording_) vm.s_.notchOverlayManager->audioState()->setLevel(v);
        });
    bindLater(
        recorder, &AudioRecording::hasPermissionChanged,
        [recorder] { return recorder->hasPermission(); },
        [](VM& vm, bool v) { publish(&vm, vm.hasPermission_, v, &VM::hasPermissionChanged); });
    bindLater(
        recorder, &AudioRecording::permissionStatusChanged,
        [recorder] { return recorder->permissionStatus(); },
        [](VM& vm, MicrophonePermissionStatus v) {
            publish(&vm, vm.micPermissionStatus_, v, &VM::micPermissionStatusChanged);
        });

    // Without a transcription service, isTranscribing_ keeps its default of false.
    if (auto* pipeline = s_.transcriptionService.get()) {
        bindLater(
            pipeline, &TranscriptionServiceProtocol::isTranscribingChanged,
            [pipeline] { return pipeline->isTranscribing(); },
            [](VM& vm, bool v) {
                publish(&vm, vm.isTranscribing_, v, &VM::isTranscribingChanged);
            });
    }
    // Without a history service, the history properties keep their defaults and no notice or save
    // failure is ever shown.
    if (auto* history = s_.historyService.get()) {
        bindLater(
            history, &HistoryServiceProtocol::historyChanged,
            [history] { return history->history(); },
            [](VM& vm, std::vector<quorvale::core::Transcript> v) {
                publish(&vm, vm.history_, std::move(v), &VM::historyChanged);
            });
        bindLater(
            history, &HistoryServiceProtocol::historyCountChanged,
            [history] { return history->historyCount(); },
            [](VM& vm, std::int64_t v) {
                publish(&vm, vm.historyCount_, v, &VM::historyCountChanged);
            });
        bindLater(
            history, &HistoryServiceProtocol::isLoadingChanged,
            [history] { return history->isLoading(); },
            [](VM& vm, bool v) {
                publish(&vm, vm.isLoadingHistory_, v, &VM::isLoadingHistoryChanged);
            });
        // Shown on the Transcribe page's notice banner: the old file is kept, and the user
        // should know where.
        bindLater(
            history, &HistoryServiceProtocol::movedAsidePathChanged,
            [history] { return std::pair(history->movedAsidePath(), history->keptEntries()); },
            [](VM& vm, std::pair<std::optional<std::string>,
                                 std::optional<HistoryServiceProtocol::KeptEntries>>
                           moved) {
                // No path leaves any banner that is already shown as it is.
                if (!moved.first) return;
                std::string notice = "The transcript history could not be read. It was moved to " +
                                     *moved.first + " and a new history was started.";
                if (const auto& entries = moved.second) {
                    // For example, 1 kept and 0 unreadable ends the text with " 1 entry was
                    // kept.", and 3 kept with 2 unreadable ends it with " 3 entries were kept; 2
                    // could not be read."
                    notice += entries->kept == 1
                                  ? " 1 entry was kept"
                                  : " " + std::to_string(entries->kept) + " entries were kept";
                    notice +=
                        entries->unreadable == 0
                            ? "."
                            : "; " + std::to_string(entries->unreadable) + " could not be read.";
                }
                // On a full disk the counts come at a later dictation, and the notice is shown
                // again with them.
                vm.setError(notice);
                // Set after setError, which clears it; dismissError relies on this to recognise
                // the notice.
                vm.historyNotice_ = notice;
            });
        // The text was typed, but the history lost it: said on the same banner, after what
        // the history published before (the move of a damaged file).
        QPointer<TranscriptionViewModel> weak(this);
        connect(history, &HistoryServiceProtocol::saveFailed, this,
                [weak](const std::exception_ptr& error) {
                    // The exception is carried into the post and turned into text only when the
                    // post runs on the main queue.
                    platform::ui::MainQueue::async([weak, error] {
                        if (weak) weak->setError(userFacingErrorMessage(error, saveFailedContext));
                    });
                });
    }

    // The hotkey manager and the VAD service are used without a null check, so Services must
    // always carry them.
    auto* hotkeys = s_.hotkeyManager.get();
    bindLater(
        hotkeys, &GlobalHotkeyManager::accessibilityStatusChanged,
        [hotkeys] { return hotkeys->accessibilityStatus(); },
        [](VM& vm, AccessibilityPermissionStatus v) {
            publish(&vm, vm.accessibilityStatus_, v, &VM::accessibilityStatusChanged);
        });
    bindLater(
        hotkeys, &GlobalHotkeyManager::isListeningChanged,
        [hotkeys] { return hotkeys->isListening(); },
        [](VM& vm, bool v) {
            publish(&vm, vm.isHotkeyListening_, v, &VM::isHotkeyListeningChanged);
        });
    bindLater(
        hotkeys, &GlobalHotkeyManager::isHotkeyActiveChanged,
        [hotkeys] { return hotkeys->isHotkeyActive(); },
        [](VM& vm, bool v) { publish(&vm, vm.isHotkeyActive_, v, &VM::isHotkeyActiveChanged); });
    bindLater(
        hotkeys, &GlobalHotkeyManager::currentPresetChanged,
        [hotkeys] { return hotkeys->currentPreset(); },
        [](VM& vm, HotkeyPreset v) {
            publish(&vm, vm.hotkeyPreset_, v, &VM::hotkeyPresetChanged);
        });
    bindLater(
        hotkeys, &GlobalHotkeyManager::actionPresetChanged,
        [hotkeys] { return hotkeys->actionPreset(); },
        [](VM& vm, HotkeyPreset v) {
            publish(&vm, vm.actionHotkeyPreset_, v, &VM::actionHotkeyPresetChanged);
        });

    auto* vad = s_.vadService.get();
    bindLater(
        vad, &VadServiceProtocol::isReadyChanged, [vad] { return vad->isReady(); },
        [](VM& vm, bool v) { publish(&vm, vm.isVadReady_, v, &VM::isVadReadyChanged); });
    bindLater(
        vad, &VadServiceProtocol::isDownloadingChanged, [vad] { return vad->isDownloading(); },
        [](VM& vm, bool v) {
            publish(&vm, vm.isDownloadingVad_, v, &VM::isDownloadingVadChanged);
        });
}

// --- Recording from the page ---

void TranscriptionViewModel::startRecording() {
    log(LogSinkLevel::info, "ViewModel", "startRecording() called");
    // A stale result and a stale error are cleared before the attempt, also when the attempt then
    // fails.
    setTranscription({});
    setError(std::nullopt);
    if (!s_.transcriptionService) {
        log(LogSinkLevel::error, "ViewModel",
            "transcriptionService is nil — recording will not start");
        return;
    }
    try {
        s_.transcriptionService->startRecording();
        // Taken from the recorder after the call, so a start that returns without recording leaves
        // it false and a later stop is ignored.
        recordingStarted_ = s_.audioRecorder->isRecording();
    } catch (...) {
        // Any exception is caught: its description goes to the log, and a user-facing text with
        // the "Recording" context goes to the banner.
        const auto error = std::current_exception();
        log(LogSinkLevel::error, "ViewModel", "startRecording failed: " + errorDescription(error));
        setError(userFacingErrorMessage(error, "Recording"));
    }
}

void TranscriptionViewModel::stopRecordingAndTranscribe() {
    log(LogSinkLevel::info, "ViewModel", "stopRecordingAndTranscribe() called");
    // The stop button during push-to-talk ends that recording too: the overlay goes, and the
    // release that follows finds nothing left to transcribe.
    if (isHotkeyRecording_) {
        isHotkeyRecording_ = false;
        s_.notchOverlayManager->hide();
    }
    if (!s_.transcriptionService) {
        log(LogSinkLevel::error, "ViewModel",
            "transcriptionService is nil — transcription will not happen");
        return;
    }
    // A second stop (or one with nothing ever started) would only report a missing recording.
    if (!recordingStarted_ && !s_.audioRecorder->isRecording()) {
        log(LogSinkLevel::info, "ViewModel", "Nothing is recording — stop ignored");
        return;
    }
    // Cleared before the asynchronous call, so a second stop made while the first is transcribing
    // is ignored.
    recordingStarted_ = false;
    QPointer<TranscriptionViewModel> weak(this);
    // Counted before the call, so the hideOverlayUnlessTranscribing that stopRecordingFromHotkey
    // runs right after this keeps the compact overlay up.
    ++pendingTranscriptions_;
    s_.transcriptionService->stopAndTranscribe([weak](Outcome<std::string> outcome) {
        // Once the view model is gone, the result is dropped along with its counter.
        if (!weak) return;
        --weak->pendingTranscriptions_;
        weak->hideOverlayUnlessTranscribing();
        if (outcome.ok()) {
            std::string text = std::move(outcome.value());
            weak->log(
                LogSinkLevel::info, "ViewModel",
                "Transcription result: " + std::to_string(userCharacterCount(text)) + " chars");
            weak->setTranscription(std::move(text));
        } else {
            weak->log(LogSinkLevel::error, "ViewModel",
                      "Transcription error: " + errorDescription(outcome.error()));
            weak->setError(userFacingErrorMessage(outcome.error(), "Transcription"));
        }
    });
}

// --- History ---

namespace {
// The contexts of the history operations' failure texts.
constexpr const char* kHistoryContexts[] = {"Failed to load history", "Failed to search history",
                                            "Failed to delete", "Failed to clear history"};
}  // namespace

bool TranscriptionViewModel::isHistoryNotice(const std::string& error) {
    // Must stay the same as the start of the notice built in setupBindings, or the History page
    // stops recognising it.
    return error.starts_with("The transcript history could not be read. It was moved to ");
}

bool TranscriptionViewModel::isHistoryFailure(const std::string& error) {
    return std::any_of(std::begin(kHistoryContexts), std::end(kHistoryContexts),
                       [&](const char* context) { return error.starts_with(context); });
}

void TranscriptionViewModel::runHistoryOperation(
    const char* context, const std::function<void(std::function<void(std::exception_ptr)>)>& op,
    std::function<void()> done) {
    // Without a history service `done` runs at once and no error is set.
    if (!s_.historyService) {
        if (done) done();
        return;
    }
    QPointer<TranscriptionViewModel> weak(this);
    // `context` points to one of the static strings, so it stays valid until the completion runs;
    // `done` runs even if the view model is gone, and success leaves any earlier error in place.
    op([weak, context, done = std::move(done)](std::exception_ptr error) {
        if (weak && error) weak->setError(userFacingErrorMessage(error, context));
        if (done) done();
    });
}

namespace {
Completion<void> forward(std::function<void(std::exception_ptr)> finish) {
    // Passes only the outcome's error along; runHistoryOperation treats a null one as success.
    return [finish = std::move(finish)](Outcome<void> outcome) { finish(outcome.error()); };
}
}  // namespace

void TranscriptionViewModel::loadHistory(std::int32_t offset, std::function<void()> done) {
    runHistoryOperation(
        kHistoryContexts[0],
        [this, offset](auto finish) { s_.historyService->loadHistory(offset, forward(finish)); },
        std::move(done));
}

void TranscriptionViewModel::searchHistory(const std::string& query, std::int32_t offset,
                                           std::function<void()> done) {
    runHistoryOperation(
        kHistoryContexts[1],
        [this, query, offset](auto finish) {
            // An empty query loads the plain list, but its failure is still reported as a failed
            // search; a query of spaces is searched as given.
            if (query.empty())
                s_.historyService->loadHistory(offset, forward(finish));
            else
                s_.historyService->searchHistory(query, offset, forward(finish));
        },
        std::move(done));
}

void TranscriptionViewModel::deleteTranscript(const quorvale::core::Transcript& transcript,
                                              std::function<void()> done) {
    runHistoryOperation(
        kHistoryContexts[2],
        [this, id = transcript.id](auto finish) {
            s_.historyService->deleteTranscript(id, forward(finish));
        },
        std::move(done));
}

void TranscriptionViewModel::clearHistory(std::function<void()> done) {
    runHistoryOperation(
        kHistoryContexts[3],
        [this](auto finish) { s_.historyService->clearHistory(forward(finish)); }, std::move(done));
}

// --- Hotkeys ---

void TranscriptionViewModel::subscribeToHotkeyEvents() {
    QPointer<TranscriptionViewModel> weak(this);
    connect(s_.hotkeyManager.get(), &GlobalHotkeyManager::hotkeyEvent, this,
            [weak](HotkeyEvent event) {
                // Each hotkey event is handled on a later turn of the main queue, and only while
                // the view model exists.
                platform::ui::MainQueue::async([weak, event] {
                    if (weak) weak->handleHotkeyEvent(event);
                });
            });
}

void TranscriptionViewModel::handleHotkeyEvent(HotkeyEvent event) {
    switch (event) {
        case HotkeyEvent::startRecording:
            startRecordingFromHotkey();
            break;
        case HotkeyEvent::stopRecording:
            stopRecordingFromHotkey();
            break;
        // This view model takes no action for this event.
        case HotkeyEvent::runTextAction:
            break;
        case HotkeyEvent::toggleMenu:
            toggleMenuFromHotkey();
            break;
        case HotkeyEvent::menuNavigateUp:
            s_.menuOverlayManager->menuState()->moveUp();
            break;
        case HotkeyEvent::menuNavigateDown:
            s_.menuOverlayManager->menuState()->moveDown();
            break;
        case HotkeyEvent::menuSelect:
            selectPromptFromHotkey();
            break;
    }
}

void TranscriptionViewModel::startRecordingFromHotkey() {
    auto& recorder = *s_.audioRecorder;
    log(LogSinkLevel::info, "Hotkey",
        std::string("startRecordingFromHotkey() — modelLoaded=") + boolText(isActiveModelLoaded()) +
            ", micPermission=" + boolText(recorder.hasPermission()) +
            ", isRecording=" + boolText(recorder.isRecording()));
    // Without a pipeline the release could not transcribe: the recording would only be lost.
    if (!s_.transcriptionService) {
        setError("Hotkey: Transcription is unavailable");
        log(LogSinkLevel::error, "Hotkey", "Hotkey: Cannot record — no transcription service");
        return;
    }
    // Checked in this order: the service, then the model, then the permission, then an already
    // running recording; the first three set an error, and the last only logs.
    if (!isActiveModelLoaded()) {
        setError("Hotkey: Activate a model first");
        // Set after setError, which clears it; clearErrorOnceAModelIsActive then clears this error
        // once a model is ready.
        errorWantsModel_ = true;
        log(LogSinkLevel::warning, "Hotkey", "Hotkey: Cannot record — no active model loaded");
        return;
    }
    if (!recorder.hasPermission()) {
        setError("Hotkey: Microphone permission required");
        log(LogSinkLevel::warning, "Hotkey", "Hotkey: Cannot record — no mic permission");
        return;
    }
    if (recorder.isRecording()) {
        log(LogSinkLevel::warning, "Hotkey", "Hotkey: Already recording, ignoring");
        return;
    }
    isHotkeyRecording_ = true;
    // Incremented only after every check passes, so each accepted push-to-talk has its own number.
    ++overlayDictation_;  // an earlier dictation still transcribing leaves this overlay alone
    setTranscription({});
    setError(std::nullopt);
    s_.notchOverlayManager->expand();
    recorder.startRecording();
    if (!recorder.isRecording()) {
        // The device did not open: nothing records, so nothing may look as if it did.
        isHotkeyRecording_ = false;
        s_.notchOverlayManager->hide();
        // The recorder's own error text is shown when it has one, with a general text as fallback.
        const std::string reason = recorder.error().value_or("Recording could not start");
        setError("Hotkey: " + reason);
        log(LogSinkLevel::error, "Hotkey", "Hotkey: Recording did not start — " + reason);
        return;
    }
    // Lets the page's stop button also end this recording.
    recordingStarted_ = true;
    log(LogSinkLevel::info, "Hotkey", "Hotkey: Recording started");
}

void TranscriptionViewModel::stopRecordingFromHotkey() {
    log(LogSinkLevel::info, "Hotkey", "stopRecordingFromHotkey() called");
    // A release whose press was refused (no model, no permission, already recording) does nothing.
    if (!isHotkeyRecording_) return;
    isHotkeyRecording_ = false;
    // The overlay stays, in its compact form, until the text is typed (or the dictation
    // failed): the user sees that the release was taken and work goes on.
    s_.notchOverlayManager->compact();
    // Records which dictation's compact overlay waits for its text.
    overlayUntilDone_ = overlayDictation_;
    stopRecordingAndTranscribe();
    // Hides at once when the stop found nothing to transcribe, because pendingTranscriptions_ is
    // then still 0.
    hideOverlayUnlessTranscribing();
}

void TranscriptionViewModel::hideOverlayUnlessTranscribing() {
    // For example, dictation 1 is released (overlayUntilDone_ 1, one pending), and a new press
    // makes overlayDictation_ 2; when dictation 1 completes, 1 differs from 2, so the new overlay
    // stays and the wait is cleared.
    if (overlayUntilDone_ == 0 || pendingTranscriptions_ > 0) return;
    // Only the overlay of this dictation: a newer push-to-talk has its own.
    if (overlayUntilDone_ == overlayDictation_ && !isHotkeyRecording_) {
        s_.notchOverlayManager->hide();
    }
    overlayUntilDone_ = 0;
}

void TranscriptionViewModel::toggleMenuFromHotkey() {
    auto& menu = *s_.menuOverlayManager;
    if (menu.isVisible()) {
        menu.hide();
        // Tells the hotkey manager the menu is closed, so the menu keys are no longer taken from
        // other applications.
        s_.hotkeyManager->setMenuOpen(false);
        log(LogSinkLevel::info, "Hotkey", "Menu overlay closed via hotkey");
        return;
    }
    // The items are rebuilt from the store on each opening, so prompts added since the last
    // opening appear.
    menu.updateItems(*s_.namedPromptStore);
    // A menu that cannot be shown clears the flag itself: the menu keys are taken from other
    // applications only while a menu is there to use them.
    if (!menu.show()) return;
    s_.hotkeyManager->setMenuOpen(true);
    log(LogSinkLevel::info, "Hotkey", "Menu overlay opened via hotkey");
}

void TranscriptionViewModel::selectPromptFromHotkey() {
    const int index = s_.menuOverlayManager->menuState()->selectedIndex();
    // Held by value, so `prompt` stays valid even if setActivePrompt changes the store's list.
    const auto prompts = s_.namedPromptStore->prompts();
    // A selection outside the list, for example -1 when the list is empty, leaves the menu open
    // and changes nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= prompts.size()) return;
    const NamedPrompt& prompt = prompts[static_cast<std::size_t>(index)];
    s_.namedPromptStore->setActivePrompt(prompt.id);
    log(LogSinkLevel::info, "Hotkey", "Switched to prompt: " + prompt.name);
    s_.menuOverlayManager->hide();
    s_.hotkeyManager->setMenuOpen(false);
}

}  // namespace parlowen
