#pragma once
// The dictation part of the composition root: builds the core processor, the recorder, the
// voice-activity and model services, both engines with their selector, the history and the
// pipeline, each on its first read and once, and keeps them for the process. GUI thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogSink.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/TranscriptionEngineKind.hpp"

namespace quorvale::core {
class AudioProcessor;
struct TranscriptStoreOpening;
}  // namespace quorvale::core

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class AudioRecording;
class EngineSelector;
class HistoryService;
class ModelService;
class ParakeetEngine;
class TextInserting;
class TranscriptionService;
class VadService;
class WhisperEngine;

struct DictationServicesOptions {
    // applicationSupportDirectory() when empty. Its "models" folder holds the Whisper models,
    // "transcripts.db" the history.
    std::filesystem::path supportDirectory;
    // UserDefaults::standard() when null.
    std::shared_ptr<platform::settings::UserDefaults> defaults;
    // The microphone recorder and the keyboard typer when empty.
    std::function<std::shared_ptr<AudioRecording>()> makeAudioRecorder;
    std::function<std::shared_ptr<TextInserting>()> makeTextInserter;
    // The engine kind the pipeline uses: ActiveModelManager::shared()'s when empty.
    std::function<TranscriptionEngineKind()> activeEngineKind;
    // The Whisper model load and transcription, run on their worker threads: the processor's
    // own when empty. Tests hold them open with these.
    std::function<void(quorvale::core::AudioProcessor&, const std::string& path)> loadWhisperModel;
    std::function<std::string(quorvale::core::AudioProcessor&, const std::vector<float>& samples)>
        transcribeWhisper;
    LogSink log = debugLogSink();
    // Opens the history at a path, as TranscriptStore::create_or_recover (used when empty).
    std::function<quorvale::core::TranscriptStoreOpening(const std::string& path)> openHistory;
};

class DictationServices {
  public:
    using Options = DictationServicesOptions;

    // Builds nothing yet.
    explicit DictationServices(Options options = {});
    ~DictationServices();
    DictationServices(const DictationServices&) = delete;
    DictationServices& operator=(const DictationServices&) = delete;

    // The process's services over the application-support folder (created here) and the
    // standard user defaults. Its creation hands the Parakeet engine and the model service to
    // ActiveModelManager::shared().
    static DictationServices& shared();

    const std::shared_ptr<quorvale::core::AudioProcessor>& audioProcessor();
    const std::shared_ptr<AudioRecording>& audioRecorder();
    const std::shared_ptr<VadService>& vadService();
    const std::shared_ptr<ModelService>& modelService();
    const std::shared_ptr<WhisperEngine>& whisperEngine();
    const std::shared_ptr<ParakeetEngine>& parakeetEngine();
    const std::shared_ptr<EngineSelector>& engineSelector();
    // Built at once; the store is opened off the interface thread (see HistoryService). A
    // damaged file is moved aside for a new one; a file another program holds locked, or a
    // store that cannot be made yet, is opened by a later history call.
    const std::shared_ptr<HistoryService>& historyService();
    // Null, on this and every later read, when there is no history service.
    const std::shared_ptr<TranscriptionService>& transcriptionService();

    // What an active model manager needs of these services, asked at each use.
    ActiveModelManager::Services activeModelManagerServices();

  private:
    void log(LogSinkLevel level, const std::string& message) const;

    Options options_;
    std::shared_ptr<quorvale::core::AudioProcessor> audioProcessor_;
    std::shared_ptr<AudioRecording> audioRecorder_;
    std::shared_ptr<VadService> vadService_;
    std::shared_ptr<ModelService> modelService_;
    std::shared_ptr<WhisperEngine> whisperEngine_;
    std::shared_ptr<ParakeetEngine> parakeetEngine_;
    std::shared_ptr<EngineSelector> engineSelector_;
    // Built or not is kept apart from the result: an absent service is not tried again.
    bool historyServiceBuilt_ = false;
    std::shared_ptr<HistoryService> historyService_;
    bool transcriptionServiceBuilt_ = false;
    std::shared_ptr<TranscriptionService> transcriptionService_;
};

}  // namespace parlowen
