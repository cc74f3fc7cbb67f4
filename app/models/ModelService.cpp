#include "models/ModelService.hpp"

#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/ErrorDescription.hpp"
#include "common/SupportPaths.hpp"
#include "models/ModelServiceError.hpp"
#include "models/UnfinishedModelLoads.hpp"
#include "models/VadServiceProtocol.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/models/config.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "settings/UserDefaults.hpp"
#include "threads/WorkLeftAtEnd.hpp"
#include "ui/MainQueue.hpp"
#include "ui/PoolTask.hpp"

namespace parlowen {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCategory = "Model";

// A log line written from the worker goes through the GUI thread, like every other line of
// the service.
void logFromWorker(const LogSink& log, LogSinkLevel level, std::string message) {
    if (!log) return;
    platform::ui::MainQueue::async(
        [log, level, message = std::move(message)] { log(level, kCategory, message); });
}

}  // namespace

// The model a load on the worker has listed as unfinished, and whether the process is ending.
// The mutex makes listing and abandoning one step each: an abandon never falls between a load's
// check and its note.
struct ModelService::LoadNotes {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::string> listed;
};

ModelService::ModelService(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                           std::shared_ptr<quorvale::core::ModelDownloader> downloader,
                           std::shared_ptr<VadServiceProtocol> vadService, Options options,
                           QObject* parent)
    : ModelServiceProtocol(parent),
      processor_(std::move(processor)),
      downloader_(std::move(downloader)),
      vadService_(std::move(vadService)),
      modelsDirectory_(options.modelsDirectory.empty() ? applicationSupportDirectory() / "models"
                                                       : std::move(options.modelsDirectory)),
      defaults_(options.defaults ? std::move(options.defaults)
                                 : platform::settings::UserDefaults::standard()),
      log_(std::move(options.log)),
      executor_(std::move(options.executor)),
      loadWhisperModel_(std::move(options.loadWhisperModel)),
      loadNotes_(std::make_shared<LoadNotes>()),
      currentGeneration_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    if (!loadWhisperModel_) {
        loadWhisperModel_ = [](quorvale::core::AudioProcessor& processor, const std::string& path) {
            processor.load_whisper_model(path);
        };
    }
    // No load of this process runs yet: whatever is listed ended an earlier one.
    crashedModels_ = UnfinishedModelLoads(defaults_).models();
    if (!executor_) {
        pool_ = std::make_unique<QThreadPool>();
        pool_->setMaxThreadCount(1);  // loads and unloads run one at a time, in order
        executor_ = [pool = pool_.get()](std::function<void()> work) {
            platform::ui::startOnPool(*pool, std::move(work));
        };
        // A quit abandons a load under way (abandonLoads) and does not wait for it.
        mayLeaveWorkAtEnd(*pool_);
    }
    refreshAvailableModels();
}

// The pool's destructor waits for work already started.
ModelService::~ModelService() {
    if (pool_) noLongerLeavesWorkAtEnd(*pool_);
}

bool ModelService::canLoadModel(const std::string& name) const {
    // Only a bare catalogue file name: nothing can point outside the models folder.
    if (name.empty() || fs::path(name).filename().string() != name) return false;
    try {
        if (quorvale::core::find_catalogue_model(name) == nullptr) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::error_code ec;
    return fs::is_regular_file(modelsDirectory_ / name, ec);
}

void ModelService::loadModel(const std::string& name, Completion<void> done) {
    using Kind = ModelServiceError::Kind;
    if (loadingModelName_) {
        log(LogSinkLevel::debug, "Model load already in progress");
        complete(done, Outcome<void>::failure(
                           std::make_exception_ptr(ModelServiceError(Kind::loadInProgress, name))));
        return;
    }
    if (!canLoadModel(name)) {
        log(LogSinkLevel::error, "Refused to load '" + name + "': not a downloaded model");
        complete(done, Outcome<void>::failure(std::make_exception_ptr(
                           ModelServiceError(Kind::notADownloadedModel, name))));
        return;
    }
    log(LogSinkLevel::info, "Loading model: " + name);
    const std::uint64_t generation = ++generation_;
    currentGeneration_->store(generation);
    setLoading(name);
    setLoaded(false, std::nullopt);

    const std::string path = (modelsDirectory_ / name).string();
    const std::optional<std::string> vadPath =
        vadService_ ? vadService_->vadModelPath() : std::nullopt;
    QPointer<ModelService> self(this);
    executor_([processor = processor_, current = currentGeneration_, log = log_, self, name, path,
               vadPath, generation, load = loadWhisperModel_, notes = loadNotes_,
               unfinished = UnfinishedModelLoads(defaults_), done = std::move(done)]() mutable {
        auto outcome = Outcome<void>::capture([&] {
            if (vadPath) {
                try {
                    processor->set_vad_model_path(*vadPath);
                    logFromWorker(log, LogSinkLevel::info, "VAD path set: " + *vadPath);
                } catch (...) {
                    logFromWorker(
                        log, LogSinkLevel::warning,
                        "Failed to set VAD path: " + errorDescription(std::current_exception()));
                }
            } else {
                logFromWorker(log, LogSinkLevel::warning,
                              "VAD model not available \u2014 transcription will include silence");
            }
            // On disk before whisper.cpp reads the file, and taken off however the load ends,
            // short of ending the process.
            {
                std::lock_guard lock(notes->mutex);
                if (notes->abandoned)
                    throw ModelServiceError(ModelServiceError::Kind::superseded, name);
                unfinished.begin(name);
                notes->listed = name;
            }
            const auto unlist = [&] {
                std::lock_guard lock(notes->mutex);
                if (notes->listed) unfinished.end(name);
                notes->listed.reset();
            };
            try {
                load(*processor, path);
            } catch (...) {
                unlist();
                throw;
            }
            unlist();
            // Switched away while loading: this model must not stay in the processor.
            if (current->load() != generation) {
                processor->unload_model();
                throw ModelServiceError(ModelServiceError::Kind::superseded, name);
            }
        });
        platform::ui::MainQueue::async([self, generation, name, withVad = vadPath.has_value(),
                                        outcome = std::move(outcome), done]() mutable {
            if (self) self->finishLoad(generation, name, withVad, std::move(outcome), done);
        });
    });
}

void ModelService::finishLoad(std::uint64_t generation, const std::string& name, bool withVad,
                              Outcome<void> outcome, const Completion<void>& done) {
    // This load ended without ending the process.
    std::erase(crashedModels_, name);
    if (generation != generation_) {
        // A later unload or load owns the published state now.
        log(LogSinkLevel::info, "Model load superseded: " + name);
        if (outcome.ok()) {
            outcome = Outcome<void>::failure(std::make_exception_ptr(
                ModelServiceError(ModelServiceError::Kind::superseded, name)));
        }
        complete(done, std::move(outcome));
        return;
    }
    if (!outcome.ok()) {
        setLoaded(false, std::nullopt);
        setLoading(std::nullopt);
        complete(done, std::move(outcome));
        return;
    }
    const bool loaded = processor_->is_model_loaded();
    setLoaded(loaded, processor_->get_loaded_model_name());
    if (loaded) {
        defaults_->setString(selectedModelKey, name);
        log(LogSinkLevel::info, "Model loaded: " + loadedModelName_.value_or("unknown") +
                                    ", VAD: " + (withVad ? "enabled" : "disabled"));
    }
    setLoading(std::nullopt);
    complete(done, std::move(outcome));
}

void ModelService::forgetCrashedModel(const std::string& name) {
    // Not listed, nothing to write: the list on disk holds an unlisted name only while a load of
    // it runs, and that load takes it off itself.
    if (std::erase(crashedModels_, name) == 0) return;
    // On the worker, in turn with the loads: a load under way notes itself there, and a note
    // written beside it could drop its own.
    executor_(
        [unfinished = UnfinishedModelLoads(defaults_), name]() mutable { unfinished.end(name); });
}

void ModelService::abandonLoads() {
    std::optional<std::string> left;
    {
        std::lock_guard lock(loadNotes_->mutex);
        loadNotes_->abandoned = true;
        left = std::exchange(loadNotes_->listed, std::nullopt);
        if (left) UnfinishedModelLoads(defaults_).end(*left);
    }
    if (left)
        log(LogSinkLevel::info, "Quit while loading " + *left + ": the load is left unfinished");
}

void ModelService::unloadModel() {
    const std::uint64_t generation = ++generation_;
    currentGeneration_->store(generation);
    setLoading(std::nullopt);
    setLoaded(false, std::nullopt);
    // Queued behind a running load, so the order of loads and unloads is kept.
    executor_([processor = processor_] {
        try {
            processor->unload_model();
        } catch (...) {
            // Unloading reports nothing; a broken processor fails its next load instead.
        }
    });
}

void ModelService::refreshAvailableModels() {
    if (!downloader_) return;
    std::vector<std::string> models;
    try {
        models = downloader_->list_downloaded_models();
    } catch (...) {
        log(LogSinkLevel::error,
            "Failed to list downloaded models: " + errorDescription(std::current_exception()));
        return;
    }
    availableModels_ = std::move(models);
    emit availableModelsChanged();
    log(LogSinkLevel::info, "Available models: " + std::to_string(availableModels_.size()));
}

void ModelService::restoreSavedModel(Completion<void> done) {
    const auto saved = defaults_->stringForKey(selectedModelKey);
    log(LogSinkLevel::info, "Saved model preference: " + saved.value_or("none"));
    if (!saved) {
        complete(done, Outcome<void>::success());
        return;
    }
    if (std::find(availableModels_.begin(), availableModels_.end(), *saved) ==
        availableModels_.end()) {
        log(LogSinkLevel::warning, "Saved model '" + *saved + "' not found in available models");
        // A missing file is the common case and has no damage to tell: the check of every
        // model file is spared then.
        std::error_code ec;
        if (fs::exists(modelsDirectory_ / *saved, ec)) {
            if (const auto damage = damageOf(*saved))
                log(LogSinkLevel::warning, "Saved model '" + *saved + "' is damaged: " + *damage);
        }
        complete(done, Outcome<void>::success());
        return;
    }
    // Loading it again would end this launch too; the user may still activate it by hand.
    if (std::find(crashedModels_.begin(), crashedModels_.end(), *saved) != crashedModels_.end()) {
        log(LogSinkLevel::warning,
            "Not loading " + *saved + ": loading it ended Parlowen at the last launch");
        complete(done, Outcome<void>::success());
        return;
    }
    QPointer<ModelService> self(this);
    loadModel(*saved, [self, name = *saved, done = std::move(done)](Outcome<void> outcome) {
        // Nobody else reports a failed launch load: the log says why nothing was loaded.
        if (!outcome.ok() && self) {
            self->log(LogSinkLevel::warning, "Saved model '" + name + "' could not be loaded: " +
                                                 errorDescription(outcome.error()));
        }
        complete(done, std::move(outcome));
    });
}

std::optional<std::string> ModelService::damageOf(const std::string& name) const {
    if (!downloader_) return std::nullopt;
    try {
        for (const auto& entry : downloader_->get_available_models()) {
            if (entry.file_name == name) return entry.damage;
        }
    } catch (...) {
        // Only an explanation: the warning above stands without it.
    }
    return std::nullopt;
}

void ModelService::setLoaded(bool loaded, std::optional<std::string> name) {
    const bool nameChanged = name != loadedModelName_;
    loadedModelName_ = std::move(name);
    if (loaded != isModelLoaded_) {
        isModelLoaded_ = loaded;
        emit isModelLoadedChanged(loaded);
    }
    if (nameChanged) emit loadedModelNameChanged();
}

void ModelService::setLoading(std::optional<std::string> name) {
    if (name == loadingModelName_) return;
    const bool wasLoading = loadingModelName_.has_value();
    loadingModelName_ = std::move(name);
    if (loadingModelName_.has_value() != wasLoading)
        emit isLoadingModelChanged(loadingModelName_.has_value());
    emit loadingModelNameChanged();
}

void ModelService::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

}  // namespace parlowen
