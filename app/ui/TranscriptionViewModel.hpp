#pragma once
// The dictation view model: mirrors the dictation services into properties of its own (each
// value one event-loop turn after the service published it), starts and stops recordings from
// the Transcribe page and from push-to-talk, drives the recording overlay and the prompt menu,
// and applies the recognition language and the active prompt to the Whisper processor.
// GUI thread only.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/MicrophonePermissionStatus.hpp"
#include "hotkeys/AccessibilityPermissionStatus.hpp"
#include "hotkeys/HotkeyEvent.hpp"
#include "hotkeys/HotkeyPreset.hpp"
#include "logging/LogSink.hpp"
#include "quorvale/core/types.hpp"

namespace quorvale::core {
class AudioProcessor;
}
namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class ActiveModelManager;
class AudioRecording;
class GlobalHotkeyManager;
class HistoryServiceProtocol;
class MenuOverlayManager;
class ModelServiceProtocol;
class NamedPromptStore;
class NotchOverlayManager;
class TranscriptionServiceProtocol;
class VadServiceProtocol;

struct TranscriptionViewModelServices {
    std::shared_ptr<AudioRecording> audioRecorder;
    std::shared_ptr<quorvale::core::AudioProcessor> audioProcessor;
    std::shared_ptr<TranscriptionServiceProtocol> transcriptionService;  // may be null
    std::shared_ptr<HistoryServiceProtocol> historyService;              // may be null
    std::shared_ptr<ModelServiceProtocol> modelService;
    std::shared_ptr<VadServiceProtocol> vadService;
    std::shared_ptr<GlobalHotkeyManager> hotkeyManager;
    std::shared_ptr<NotchOverlayManager> notchOverlayManager;
    std::shared_ptr<MenuOverlayManager> menuOverlayManager;
    std::shared_ptr<NamedPromptStore> namedPromptStore;
};

struct TranscriptionViewModelOptions {
    // ActiveModelManager::shared() when null.
    ActiveModelManager* activeModelManager = nullptr;
    // UserDefaults::standard() when null.
    std::shared_ptr<platform::settings::UserDefaults> defaults;
    LogSink log = debugLogSink();
};

class TranscriptionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString transcription READ transcriptionText NOTIFY transcriptionChanged)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

  public:
    static constexpr const char* whisperLanguageKey = "com.quorvale.whisperLanguage";
    // The context of the error shown when a dictation was typed but not saved.
    static constexpr const char* saveFailedContext = "Typed but not saved to history";
    using Services = TranscriptionViewModelServices;
    using Options = TranscriptionViewModelOptions;

    // Applies the saved language and the active prompt, binds to the services and the hotkey
    // events, and starts loading the first history page.
    explicit TranscriptionViewModel(Services services, Options options = {},
                                    QObject* parent = nullptr);
    ~TranscriptionViewModel() override;

    // Published state.
    const std::string& transcription() const { return transcription_; }
    QString transcriptionText() const { return QString::fromStdString(transcription_); }
    const std::optional<std::string>& error() const { return error_; }
    // Whether an `error` text reports a failed history operation (the History page shows
    // those).
    static bool isHistoryFailure(const std::string& error);
    // Whether an `error` text is the notice that the history file was moved aside (the History
    // page shows it too).
    static bool isHistoryNotice(const std::string& error);
    void setError(std::optional<std::string> error);
    // The banner's "Dismiss": clears the error; the notice of a moved history counts as seen
    // and is not shown again at a later launch.
    void dismissError();
    bool isModelLoaded() const { return isModelLoaded_; }
    const std::optional<std::string>& loadedModelName() const { return loadedModelName_; }
    bool isLoadingModel() const { return isLoadingModel_; }
    // The Whisper model file being loaded; none while no load runs.
    const std::optional<std::string>& loadingModelName() const { return loadingModelName_; }
    const std::vector<std::string>& availableModels() const { return availableModels_; }
    const std::string& selectedModel() const { return selectedModel_; }
    bool isRecording() const { return isRecording_; }
    float audioLevel() const { return audioLevel_; }
    bool hasPermission() const { return hasPermission_; }
    MicrophonePermissionStatus micPermissionStatus() const { return micPermissionStatus_; }
    bool isTranscribing() const { return isTranscribing_; }
    const std::vector<quorvale::core::Transcript>& history() const { return history_; }
    std::int64_t historyCount() const { return historyCount_; }
    bool isLoadingHistory() const { return isLoadingHistory_; }
    AccessibilityPermissionStatus accessibilityStatus() const { return accessibilityStatus_; }
    bool isHotkeyListening() const { return isHotkeyListening_; }
    bool isHotkeyActive() const { return isHotkeyActive_; }
    HotkeyPreset hotkeyPreset() const { return hotkeyPreset_; }
    HotkeyPreset actionHotkeyPreset() const { return actionHotkeyPreset_; }
    bool isVadReady() const { return isVadReady_; }
    bool isDownloadingVad() const { return isDownloadingVad_; }
    const std::string& whisperLanguage() const { return whisperLanguage_; }
    // Every assignment applies the language, also an unchanged one.
    void setWhisperLanguage(std::string language);

    // Whether the active engine can transcribe, read from the services themselves.
    bool isActiveModelLoaded() const;
    // True while a push-to-talk recording runs.
    bool isHotkeyRecording() const { return isHotkeyRecording_; }

    // The services, for pages that call them directly.
    const std::shared_ptr<AudioRecording>& audioRecorder() const { return s_.audioRecorder; }
    const std::shared_ptr<ModelServiceProtocol>& modelService() const { return s_.modelService; }
    const std::shared_ptr<GlobalHotkeyManager>& hotkeyManager() const { return s_.hotkeyManager; }
    const std::shared_ptr<NamedPromptStore>& namedPromptStore() const {
        return s_.namedPromptStore;
    }
    ActiveModelManager& activeModelManager() const { return *activeModelManager_; }

    // The Transcribe page's buttons.
    void startRecording();
    void stopRecordingAndTranscribe();

    void applyWhisperLanguage();
    void applyActivePrompt();

    // History operations: failures land in error(); `done`, when given, runs afterwards.
    void loadHistory(std::int32_t offset, std::function<void()> done = {});
    void searchHistory(const std::string& query, std::int32_t offset,
                       std::function<void()> done = {});
    void deleteTranscript(const quorvale::core::Transcript& transcript,
                          std::function<void()> done = {});
    void clearHistory(std::function<void()> done = {});

    // Hotkey handling.
    void handleHotkeyEvent(HotkeyEvent event);
    void startRecordingFromHotkey();
    void stopRecordingFromHotkey();
    void toggleMenuFromHotkey();
    void selectPromptFromHotkey();

  signals:
    void transcriptionChanged();
    void errorChanged();
    void isModelLoadedChanged();
    void loadedModelNameChanged();
    void isLoadingModelChanged();
    void loadingModelNameChanged();
    void availableModelsChanged();
    void selectedModelChanged();
    void isRecordingChanged();
    void audioLevelChanged();
    void hasPermissionChanged();
    void micPermissionStatusChanged();
    void isTranscribingChanged();
    void historyChanged();
    void historyCountChanged();
    void isLoadingHistoryChanged();
    void accessibilityStatusChanged();
    void isHotkeyListeningChanged();
    void isHotkeyActiveChanged();
    void hotkeyPresetChanged();
    void actionHotkeyPresetChanged();
    void isVadReadyChanged();
    void isDownloadingVadChanged();
    void whisperLanguageChanged();

  private:
    void setupBindings();
    void clearErrorOnceAModelIsActive();
    void hideOverlayUnlessTranscribing();
    void subscribeToHotkeyEvents();
    // Delivers get()'s value to apply() one event-loop turn later: the current value now, and
    // the value at each emission of `signal`.
    template <typename Source, typename Signal, typename Get, typename Apply>
    void bindLater(Source* source, Signal signal, Get get, Apply apply);
    void runHistoryOperation(const char* context,
                             const std::function<void(std::function<void(std::exception_ptr)>)>& op,
                             std::function<void()> done);
    void setTranscription(std::string text);
    void log(LogSinkLevel level, const char* category, const std::string& message) const;

    Services s_;
    ActiveModelManager* activeModelManager_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    LogSink log_;

    std::string transcription_;
    std::optional<std::string> error_;
    // `error_` says that no model is active; cleared with the error once one is.
    bool errorWantsModel_ = false;
    // The text of the notice of a moved history, while it is the error shown.
    std::optional<std::string> historyNotice_;
    // Push-to-talk dictations, counted, and the one whose compact overlay waits for its text
    // (0: none); the stopAndTranscribe calls of this view model not completed yet.
    std::uint64_t overlayDictation_ = 0;
    std::uint64_t overlayUntilDone_ = 0;
    int pendingTranscriptions_ = 0;
    bool isModelLoaded_ = false;
    std::optional<std::string> loadedModelName_;
    bool isLoadingModel_ = false;
    std::optional<std::string> loadingModelName_;
    std::vector<std::string> availableModels_;
    std::string selectedModel_;
    bool isRecording_ = false;
    float audioLevel_ = 0.0f;
    bool hasPermission_ = false;
    MicrophonePermissionStatus micPermissionStatus_ = MicrophonePermissionStatus::notDetermined;
    bool isTranscribing_ = false;
    std::vector<quorvale::core::Transcript> history_;
    std::int64_t historyCount_ = 0;
    bool isLoadingHistory_ = false;
    AccessibilityPermissionStatus accessibilityStatus_ =
        AccessibilityPermissionStatus::notDetermined;
    bool isHotkeyListening_ = false;
    bool isHotkeyActive_ = false;
    HotkeyPreset hotkeyPreset_ = HotkeyPreset::leftCmdOption;
    HotkeyPreset actionHotkeyPreset_ = HotkeyPreset::leftCmdShift;
    bool isVadReady_ = false;
    bool isDownloadingVad_ = false;
    std::string whisperLanguage_ = "auto";

    bool isHotkeyRecording_ = false;
    // A recording this view model started and has not stopped yet: a stop without one (and
    // without the recorder recording) does nothing.
    bool recordingStarted_ = false;
};

}  // namespace parlowen
