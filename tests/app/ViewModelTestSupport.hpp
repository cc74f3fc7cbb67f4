/*
 * Doubles of the services the dictation view model binds to, plus a rig that builds a view model
 * over them. Each double's setters store the new state and then emit the matching change signals,
 * so a bound view model follows it; fields assigned directly emit nothing. FakePipeline shares the
 * rig's SignallingRecorder, starting and stopping it, and like ScriptedHistory it completes on a
 * later event-loop turn through MainQueue::async. ViewModelRig::make() builds the view model and
 * settle() pumps the loop so queued completions run. A GuiApplication must exist before the rig,
 * since the overlay managers make widgets.
 */
#pragma once
// Doubles of the services the dictation view model binds to, each publishing its state
// through the protocol's change signals, and a fixture that wires a view model over them.
#include <QApplication>
#include <QPointer>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogRecorder.hpp"
#include "dictation/AudioRecording.hpp"
#include "dictation/HistoryServiceProtocol.hpp"
#include "dictation/TranscriptionError.hpp"
#include "dictation/TranscriptionServiceProtocol.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "models/VadServiceProtocol.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "settings/UserDefaults.hpp"
#include "ui/MainQueue.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/overlays/MenuOverlayManager.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace parlowen::testing {

// A recorder whose state the test sets; each change is published like the real one's.
class SignallingRecorder final : public AudioRecording {
  public:
    // A plain field: assigning it emits nothing, while setPermission also emits
    // hasPermissionChanged and permissionStatusChanged.
    bool permission = true;
    // When set, startRecording fails with this error and nothing records.
    std::optional<std::string> startFailure;
    // Non-empty by default, so a stop goes on to transcription; an empty vector makes FakePipeline
    // fail with noAudioRecorded.
    std::vector<float> nextRecording{std::vector<float>(16000, 0.1f)};
    // Counts every call, failed starts included.
    int starts = 0;
    int stops = 0;

    bool isRecording() const override { return recording_; }
    float audioLevel() const override { return level_; }
    bool hasPermission() const override { return permission; }
    MicrophonePermissionStatus permissionStatus() const override {
        return permission ? MicrophonePermissionStatus::authorized
                          : MicrophonePermissionStatus::denied;
    }
    std::optional<std::string> error() const override { return error_; }
    // Emits errorChanged on every call, even when the error is unchanged.
    void setError(std::optional<std::string> error) override {
        error_ = std::move(error);
        emit errorChanged();
    }
    void startRecording() override {
        ++starts;
        // A failed start leaves recording_ false, so the next stopRecording returns no samples.
        if (startFailure) {
            setError(startFailure);
            return;
        }
        setRecording(true);
    }
    // Counts the call even when nothing is recording, and then returns an empty vector; otherwise
    // returns nextRecording and emits isRecordingChanged(false).
    std::vector<float> stopRecording() override {
        ++stops;
        if (!recording_) return {};
        setRecording(false);
        return nextRecording;
    }
    void checkPermission() override {}
    void requestPermission() override {}

    // Public so a test can flip the recording state as if the recorder had changed on its own;
    // emits even when the value is unchanged.
    void setRecording(bool value) {
        recording_ = value;
        emit isRecordingChanged(value);
    }
    void setLevel(float level) {
        level_ = level;
        emit audioLevelChanged(level);
    }
    void setPermission(bool value) {
        permission = value;
        emit hasPermissionChanged(value);
        emit permissionStatusChanged(permissionStatus());
    }

  private:
    bool recording_ = false;
    float level_ = 0.0f;
    std::optional<std::string> error_;
};

// Model state moves only through setLoaded, setLoading and setAvailable; loadModel and
// restoreSavedModel report success without changing it.
class FakeModelService final : public ModelServiceProtocol {
  public:
    bool isModelLoaded() const override { return loaded_; }
    std::optional<std::string> loadedModelName() const override { return name_; }
    bool isLoadingModel() const override { return loadingName_.has_value(); }
    std::optional<std::string> loadingModelName() const override { return loadingName_; }
    const std::vector<std::string>& availableModels() const override { return available_; }
    bool canLoadModel(const std::string&) const override { return true; }
    void loadModel(const std::string&, Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }
    // Goes through setLoaded, so both loaded signals fire and the name is cleared.
    void unloadModel() override { setLoaded(false, std::nullopt); }
    void refreshAvailableModels() override { ++refreshes; }
    void restoreSavedModel(Completion<void> done) override {
        complete(done, Outcome<void>::success());
    }

    int refreshes = 0;
    // The flag and the name are set independently; a test can mark a model loaded with no name.
    void setLoaded(bool loaded, std::optional<std::string> name) {
        loaded_ = loaded;
        name_ = std::move(name);
        emit isModelLoadedChanged(loaded);
        emit loadedModelNameChanged();
    }
    // A load of `name` under way; none: no load.
    void setLoading(std::optional<std::string> name) {
        loadingName_ = std::move(name);
        emit isLoadingModelChanged(loadingName_.has_value());
        emit loadingModelNameChanged();
    }
    void setAvailable(std::vector<std::string> models) {
        available_ = std::move(models);
        emit availableModelsChanged();
    }

  private:
    bool loaded_ = false;
    std::optional<std::string> name_;
    std::optional<std::string> loadingName_;
    std::vector<std::string> available_;
};

// ready set directly emits nothing; setup() sets it and emits isReadyChanged(true).
class FakeVadService final : public VadServiceProtocol {
  public:
    bool isReady() const override { return ready; }
    bool isDownloading() const override { return false; }
    std::optional<std::string> vadModelPath() const override { return std::nullopt; }
    void setup() override {
        ready = true;
        emit isReadyChanged(true);
    }
    bool ready = false;
};

// The pipeline: starts the recorder, and on stop takes its samples and answers with the
// scripted text or error on the next event-loop turn.
class FakePipeline final : public TranscriptionServiceProtocol {
  public:
    explicit FakePipeline(std::shared_ptr<SignallingRecorder> recorder)
        : recorder_(std::move(recorder)) {}

    // failure, when set, wins over result.
    std::string result = "hello world";
    std::exception_ptr failure;
    int stopCalls = 0;
    // When set, a transcription completes only at release(), as a slow model's would.
    bool hold = false;

    bool isTranscribing() const override { return transcribing_; }
    // held_ is emptied before the call, so a finish that starts another held transcription can
    // store it; with nothing held this does nothing.
    void release() {
        auto held = std::exchange(held_, {});
        if (held) held();
    }
    void startRecording() override {
        // Throws before touching the recorder, so its starts count stays unchanged.
        if (!recorder_->hasPermission()) throw TranscriptionError::noMicrophonePermission();
        recorder_->startRecording();
    }
    void stopAndTranscribe(Completion<std::string> done) override {
        ++stopCalls;
        const auto samples = recorder_->stopRecording();
        // A stop with no samples fails at once with noAudioRecorded and never sets transcribing.
        if (samples.empty()) {
            complete(done, Outcome<std::string>::failure(
                               std::make_exception_ptr(TranscriptionError::noAudioRecorded())));
            return;
        }
        setTranscribing(true);
        // The outcome is fixed at stop time; changing result or failure afterwards does not alter
        // a pending completion.
        auto outcome = failure ? Outcome<std::string>::failure(failure)
                               : Outcome<std::string>::success(result);
        // If the pipeline is destroyed before the queued finish runs, finish does nothing:
        // transcribing is not reset and done is never called.
        QPointer<FakePipeline> self(this);
        auto finish = [self, done, outcome] {
            if (!self) return;
            self->setTranscribing(false);
            complete(done, outcome);
        };
        if (hold) {
            // One slot only: a second stop while holding replaces the earlier finish, whose
            // completion then never runs.
            held_ = finish;
        } else {
            platform::ui::MainQueue::async(finish);
        }
    }
    void setTranscribing(bool value) {
        transcribing_ = value;
        emit isTranscribingChanged(value);
    }

  private:
    std::shared_ptr<SignallingRecorder> recorder_;
    bool transcribing_ = false;
    std::function<void()> held_;
};

// A history whose operations record what they were asked and fail when told to.
class ScriptedHistory final : public HistoryServiceProtocol {
  public:
    std::exception_ptr failure;
    // One entry per load, search, delete or clear, in call order, e.g. "search 'foo' 20" for
    // searchHistory("foo", 20); saveTranscript adds none.
    std::vector<std::string> calls;

    const std::vector<quorvale::core::Transcript>& history() const override { return rows_; }
    std::int64_t historyCount() const override { return static_cast<std::int64_t>(rows_.size()); }
    bool isLoading() const override { return false; }
    void loadHistory(std::int32_t offset, Completion<void> done) override {
        finish("load " + std::to_string(offset), done);
    }
    void searchHistory(const std::string& query, std::int32_t offset,
                       Completion<void> done) override {
        finish("search '" + query + "' " + std::to_string(offset), done);
    }
    void deleteTranscript(std::int64_t id, Completion<void> done) override {
        finish("delete " + std::to_string(id), done);
    }
    void clearHistory(Completion<void> done) override { finish("clear", done); }
    // Always succeeds with a default Transcript, whatever failure holds.
    void saveTranscript(const std::string&, std::optional<std::string>,
                        Completion<quorvale::core::Transcript> done) override {
        complete(done, Outcome<quorvale::core::Transcript>::success({}));
    }

    // Emits historyChanged, then historyCountChanged with the new row count.
    void setRows(std::vector<quorvale::core::Transcript> rows) {
        rows_ = std::move(rows);
        emit historyChanged();
        emit historyCountChanged(historyCount());
    }

    std::optional<std::string> movedAsidePath() const override { return movedAside_; }
    // Clears any kept entries, so keptEntries() is empty until setKeptEntries.
    void setMovedAside(std::string path) {
        movedAside_ = std::move(path);
        kept_.reset();
        emit movedAsidePathChanged();
    }
    std::optional<KeptEntries> keptEntries() const override { return kept_; }
    // Emits movedAsidePathChanged too: the protocol signals both values through that one signal.
    void setKeptEntries(KeptEntries kept) {
        kept_ = kept;
        emit movedAsidePathChanged();
    }
    void movedAsideSeen() override { ++seen; }
    int seen = 0;

  private:
    // The call is recorded at once, but done runs only on a later event-loop turn, after the
    // caller has returned.
    void finish(std::string call, const Completion<void>& done) {
        calls.push_back(std::move(call));
        auto outcome = failure ? Outcome<void>::failure(failure) : Outcome<void>::success();
        platform::ui::MainQueue::async([done, outcome] { complete(done, outcome); });
    }
    std::vector<quorvale::core::Transcript> rows_;
    std::optional<std::string> movedAside_;
    std::optional<KeptEntries> kept_;
};

// The timestamp and word count are fixed whatever the text, so rows differ only by id and text.
inline quorvale::core::Transcript transcriptRow(std::int64_t id, std::string text) {
    quorvale::core::Transcript row;
    row.id = id;
    row.text = std::move(text);
    row.created_at = "2026-01-01T00:00:00Z";
    row.word_count = 1;
    return row;
}

// A QApplication for one test (the overlays are widgets); made before and destroyed after
// everything else of the test.
class GuiApplication {
  public:
    // QApplication keeps argc by reference and argv by pointer; both members are declared before
    // app_, so they are initialized first and outlive it.
    GuiApplication() : app_(argc_, argv_) {}

  private:
    int argc_ = 1;
    // Nine bytes hold the eight characters of the name and its terminator.
    char name_[9] = "app_test";
    char* argv_[2] = {name_, nullptr};
    QApplication app_;
};

// The services a view model binds to, all doubles except the hotkey manager (over a fake key
// listener), the overlays (real panels on the test's screen) and the prompt store (in
// memory). The view model itself is made by make().
struct ViewModelRig {
    // One store shared by the prompt store, the active-model manager and the view model's options.
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::shared_ptr<platform::input::FakeKeyEventTap> tap =
        std::make_shared<platform::input::FakeKeyEventTap>();
    LogRecorder log;
    std::shared_ptr<SignallingRecorder> recorder = std::make_shared<SignallingRecorder>();
    std::shared_ptr<quorvale::core::AudioProcessor> processor =
        quorvale::core::AudioProcessor::create();
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>(recorder);
    std::shared_ptr<ScriptedHistory> history = std::make_shared<ScriptedHistory>();
    std::shared_ptr<FakeModelService> models = std::make_shared<FakeModelService>();
    std::shared_ptr<FakeVadService> vad = std::make_shared<FakeVadService>();
    // Made in the constructor body, after log and tap exist, since each needs the log sink.
    std::shared_ptr<GlobalHotkeyManager> hotkeys;
    std::shared_ptr<NotchOverlayManager> notch;
    std::shared_ptr<MenuOverlayManager> menu;
    std::shared_ptr<NamedPromptStore> prompts;
    std::unique_ptr<ActiveModelManager> activeModels;

    ViewModelRig() {
        GlobalHotkeyManager::Dependencies deps;
        deps.tap = tap;
        deps.log = log.sink();
        hotkeys = std::make_shared<GlobalHotkeyManager>(std::move(deps));
        notch = std::make_shared<NotchOverlayManager>(
            NotchOverlayManager::Dependencies{log.sink(), {}, {}});
        menu = std::make_shared<MenuOverlayManager>(
            MenuOverlayManager::Dependencies{log.sink(), {}, {}});
        menu->setHotkeyManager(hotkeys.get());
        prompts = std::make_shared<NamedPromptStore>(defaults);
        // The engine-control factory returns null; the model-service factory hands back this rig's
        // FakeModelService.
        activeModels = std::make_unique<ActiveModelManager>(
            defaults,
            ActiveModelManager::Services{
                [] { return std::shared_ptr<ParakeetEngineControl>(); },
                [m = models]() -> std::shared_ptr<ModelServiceProtocol> { return m; }},
            log.sink());
    }

    // withPipeline false leaves the transcription and history services unset, for a view model
    // without them.
    TranscriptionViewModel::Services services(bool withPipeline = true) const {
        TranscriptionViewModel::Services s;
        s.audioRecorder = recorder;
        s.audioProcessor = processor;
        if (withPipeline) {
            s.transcriptionService = pipeline;
            s.historyService = history;
        }
        s.modelService = models;
        s.vadService = vad;
        s.hotkeyManager = hotkeys;
        s.notchOverlayManager = notch;
        s.menuOverlayManager = menu;
        s.namedPromptStore = prompts;
        return s;
    }

    // The view model gets activeModels as a raw pointer, so the rig must outlive it.
    std::unique_ptr<TranscriptionViewModel> make(bool withPipeline = true) {
        TranscriptionViewModel::Options options;
        options.activeModelManager = activeModels.get();
        options.defaults = defaults;
        options.log = log.sink();
        return std::make_unique<TranscriptionViewModel>(services(withPipeline), options);
    }

    // Lets every queued delivery run.
    static void settle() {
        // Five passes run deliveries posted by earlier deliveries; a longer chain of hand-offs
        // needs more.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
};

}  // namespace parlowen::testing
