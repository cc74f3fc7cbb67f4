/*
 * Builds each dictation service the first time its getter is called and keeps it in a member, so
 * later calls return the same instance. Getters call one another to get their dependencies, so
 * asking for one service can build several. For example, modelService() builds the audio processor
 * and the VAD service first. shared() creates a single instance that is never deleted and gives
 * ActiveModelManager hooks back into it. The history and transcription getters record that they
 * have run in a separate flag, so a null result is returned again rather than rebuilt.
 */
#include "dictation/DictationServices.hpp"

#include "common/ErrorDescription.hpp"
#include "common/SupportPaths.hpp"
#include "dictation/AudioRecorder.hpp"
#include "dictation/EngineSelector.hpp"
#include "dictation/HistoryService.hpp"
#include "dictation/ParakeetEngine.hpp"
#include "dictation/TextInserter.hpp"
#include "dictation/TranscriptionService.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ModelService.hpp"
#include "models/VadService.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

using quorvale::core::TranscriptStore;

namespace {
// Category tag attached to every log line this file writes.
constexpr const char* kCategory = "DI";
}

DictationServices::DictationServices(Options options) : options_(std::move(options)) {
    // Defaults are filled here, once, so every getter can read the options without checking for
    // empty values.
    if (options_.supportDirectory.empty())
        options_.supportDirectory = applicationSupportDirectory();
    if (!options_.defaults) options_.defaults = platform::settings::UserDefaults::standard();
    // The lambda asks the manager on every call, so switching engines takes effect at the next
    // transcription without rebuilding anything.
    if (!options_.activeEngineKind)
        options_.activeEngineKind = [] { return ActiveModelManager::shared().activeEngine(); };
}

DictationServices::~DictationServices() = default;

DictationServices& DictationServices::shared() {
    // Never destroyed: services may still be finishing work while the process exits.
    static DictationServices* const instance = [] {
        // Runs before the constructor, whose default support directory is the application support
        // folder that these directories live in.
        ensureAppDirectories();
        auto* services = new DictationServices();
        // The hooks capture the instance pointer. This is sound only because the instance is never
        // deleted.
        ActiveModelManager::setSharedServices(services->activeModelManagerServices());
        return services;
    }();
    return *instance;
}

const std::shared_ptr<quorvale::core::AudioProcessor>& DictationServices::audioProcessor() {
    if (!audioProcessor_) audioProcessor_ = quorvale::core::AudioProcessor::create();
    return audioProcessor_;
}

const std::shared_ptr<AudioRecording>& DictationServices::audioRecorder() {
    if (!audioRecorder_) {
        // A factory in the options replaces the microphone recorder with another AudioRecording.
        audioRecorder_ = options_.makeAudioRecorder ? options_.makeAudioRecorder()
                                                    : std::make_shared<AudioRecorder>();
    }
    return audioRecorder_;
}

const std::shared_ptr<VadService>& DictationServices::vadService() {
    if (!vadService_) {
        vadService_ = std::make_shared<VadService>(
            audioProcessor(),
            [support = options_.supportDirectory] {
                // Evaluated each time VadService asks, not now, with the support directory
                // captured by value at build time.
                return vadModelPath(bundleResourceDirectory(), support);
            },
            options_.log);
    }
    return vadService_;
}

const std::shared_ptr<ModelService>& DictationServices::modelService() {
    if (modelService_) return modelService_;
    const auto modelsDirectory = options_.supportDirectory / "models";
    std::shared_ptr<quorvale::core::ModelDownloader> downloader;
    try {
        downloader = quorvale::core::ModelDownloader::create(modelsDirectory.string());
        log(LogSinkLevel::info, "ModelDownloader initialized");
    } catch (...) {
        log(LogSinkLevel::error,
            "ModelDownloader init failed: " + errorDescription(std::current_exception()));
    }
    ModelService::Options modelOptions;
    modelOptions.modelsDirectory = modelsDirectory;
    modelOptions.defaults = options_.defaults;
    modelOptions.log = options_.log;
    modelOptions.loadWhisperModel = options_.loadWhisperModel;
    modelService_ = std::make_shared<ModelService>(audioProcessor(), std::move(downloader),
                                                   vadService(), std::move(modelOptions));
    return modelService_;
}

const std::shared_ptr<WhisperEngine>& DictationServices::whisperEngine() {
    if (!whisperEngine_) {
        // The engine holds the VAD service only weakly. Once the service is gone or not yet ready,
        // the callback returns nullopt and no VAD model path is given.
        std::weak_ptr<VadService> vad = vadService();
        whisperEngine_ = std::make_shared<WhisperEngine>(
            audioProcessor(),
            [vad]() -> std::optional<std::string> {
                const auto service = vad.lock();
                if (!service || !service->isReady()) return std::nullopt;
                return service->vadModelPath();
            },
            options_.transcribeWhisper);
    }
    return whisperEngine_;
}

const std::shared_ptr<ParakeetEngine>& DictationServices::parakeetEngine() {
    if (!parakeetEngine_) parakeetEngine_ = std::make_shared<ParakeetEngine>();
    return parakeetEngine_;
}

const std::shared_ptr<EngineSelector>& DictationServices::engineSelector() {
    if (!engineSelector_) {
        engineSelector_ = std::make_shared<EngineSelector>(
            EngineSelector::Registry{{TranscriptionEngineKind::whisper, whisperEngine()},
                                     {TranscriptionEngineKind::parakeet, parakeetEngine()}});
    }
    return engineSelector_;
}

const std::shared_ptr<HistoryService>& DictationServices::historyService() {
    if (historyServiceBuilt_) return historyService_;
    // The flag is set before building, so this getter never makes a second HistoryService.
    historyServiceBuilt_ = true;
    // Opened off the interface thread, not waited for: a damaged file is moved aside and its
    // entries copied into a new one, which may take long, and the window shows meanwhile. A
    // file another program holds locked, or a store that cannot be made now, leaves the service
    // without a store, which it opens at a later call. Either way dictation runs.
    const std::string path = (options_.supportDirectory / "transcripts.db").string();
    auto open = options_.openHistory;
    // Without an injected opener, the store's own create-or-recover is used. It moves a damaged
    // file aside and starts a new one.
    if (!open) open = [](const std::string& at) { return TranscriptStore::create_or_recover(at); };
    historyService_ = std::make_shared<HistoryService>(
        HistoryService::StoreOpener([open, path] { return open(path); }), options_.log, nullptr,
        HistoryService::PageRunner{}, options_.defaults);
    log(LogSinkLevel::info, "HistoryService initialized");
    return historyService_;
}

const std::shared_ptr<TranscriptionService>& DictationServices::transcriptionService() {
    if (transcriptionServiceBuilt_) return transcriptionService_;
    transcriptionServiceBuilt_ = true;
    const auto history = historyService();
    // When there is no history, nothing is built; the flag set above keeps this and every later
    // read null.
    if (!history) {
        log(LogSinkLevel::error, "TranscriptionService not created: historyService is nil");
        return transcriptionService_;
    }
    log(LogSinkLevel::info, "TranscriptionService initialized");
    const auto recorder = audioRecorder();
    const auto selector = engineSelector();
    const auto models = modelService();
    auto inserter =
        options_.makeTextInserter ? options_.makeTextInserter() : std::make_shared<TextInserter>();
    transcriptionService_ = std::make_shared<TranscriptionService>(
        recorder, [selector, kind = options_.activeEngineKind] { return selector->engine(kind()); },
        std::move(inserter), history, models, options_.log);
    return transcriptionService_;
}

ActiveModelManager::Services DictationServices::activeModelManagerServices() {
    // Each lambda calls a getter when the manager uses it, so asking through the manager builds
    // the service on demand.
    return ActiveModelManager::Services{
        [this]() -> std::shared_ptr<ParakeetEngineControl> { return parakeetEngine(); },
        [this]() -> std::shared_ptr<ModelServiceProtocol> { return modelService(); }};
}

void DictationServices::log(LogSinkLevel level, const std::string& message) const {
    // Logging is silently skipped when no sink was given.
    if (options_.log) options_.log(level, kCategory, message);
}

}  // namespace parlowen
