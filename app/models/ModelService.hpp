#pragma once
// Loads downloaded Whisper models into the core processor, one at a time, publishes what is
// loaded, keeps the list of downloaded models and restores the last model at launch.
#include <QObject>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "logging/LogSink.hpp"
#include "models/ModelServiceProtocol.hpp"

class QThreadPool;

namespace quorvale::core {
class AudioProcessor;
class ModelDownloader;
}  // namespace quorvale::core

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class VadServiceProtocol;

struct ModelServiceOptions {
    // Runs one piece of core work off the GUI thread; the pieces must run one at a time, in
    // the order given.
    using Executor = std::function<void(std::function<void()>)>;

    // The "models" folder of the application-support folder when empty.
    std::filesystem::path modelsDirectory;
    // UserDefaults::standard() when null.
    std::shared_ptr<platform::settings::UserDefaults> defaults;
    // A private one-thread pool when empty.
    Executor executor;
    // Loads the model file at `path` into the processor, on the worker: the processor's
    // load_whisper_model when empty. Tests stand a load in here that ends the process.
    std::function<void(quorvale::core::AudioProcessor& processor, const std::string& path)>
        loadWhisperModel;
    LogSink log = debugLogSink();
};

class ModelService : public ModelServiceProtocol {
    Q_OBJECT

  public:
    static constexpr const char* selectedModelKey = "com.quorvale.selectedModel";

    using Executor = ModelServiceOptions::Executor;
    using Options = ModelServiceOptions;

    // Reads the list of downloaded models at once.
    ModelService(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                 std::shared_ptr<quorvale::core::ModelDownloader> downloader,
                 std::shared_ptr<VadServiceProtocol> vadService, Options options = {},
                 QObject* parent = nullptr);
    ~ModelService() override;

    bool isModelLoaded() const override { return isModelLoaded_; }
    std::optional<std::string> loadedModelName() const override { return loadedModelName_; }
    bool isLoadingModel() const override { return loadingModelName_.has_value(); }
    std::optional<std::string> loadingModelName() const override { return loadingModelName_; }
    const std::vector<std::string>& availableModels() const override { return availableModels_; }
    const std::vector<std::string>& crashedModels() const override { return crashedModels_; }
    void forgetCrashedModel(const std::string& name) override;

    bool canLoadModel(const std::string& name) const override;
    void loadModel(const std::string& name, Completion<void> done) override;
    void unloadModel() override;
    void refreshAvailableModels() override;
    void restoreSavedModel(Completion<void> done) override;

    // The process is ending normally: a load under way is taken off the list of unfinished
    // loads (it did not end the process), and a load that has not begun never begins.
    void abandonLoads();

    const std::shared_ptr<quorvale::core::AudioProcessor>& processor() const { return processor_; }

  private:
    void finishLoad(std::uint64_t generation, const std::string& name, bool withVad,
                    Outcome<void> outcome, const Completion<void>& done);
    // Why the catalogue file `name` in the models folder does not count as downloaded.
    std::optional<std::string> damageOf(const std::string& name) const;
    void setLoaded(bool loaded, std::optional<std::string> name);
    // Loading `name`, or no load running when none.
    void setLoading(std::optional<std::string> name);
    void log(LogSinkLevel level, const std::string& message) const;

    std::shared_ptr<quorvale::core::AudioProcessor> processor_;
    std::shared_ptr<quorvale::core::ModelDownloader> downloader_;
    std::shared_ptr<VadServiceProtocol> vadService_;
    std::filesystem::path modelsDirectory_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    LogSink log_;
    std::unique_ptr<QThreadPool> pool_;
    Executor executor_;
    std::function<void(quorvale::core::AudioProcessor&, const std::string&)> loadWhisperModel_;

    bool isModelLoaded_ = false;
    std::optional<std::string> loadedModelName_;
    std::optional<std::string> loadingModelName_;
    std::vector<std::string> availableModels_;
    // Listed at construction from the loads that never ended; a model leaves the list once a
    // load of it ends, or its file is deleted or downloaded anew.
    std::vector<std::string> crashedModels_;

    // What the loads on the worker have noted on the list of unfinished loads, shared with
    // abandonLoads() on the GUI thread.
    struct LoadNotes;
    std::shared_ptr<LoadNotes> loadNotes_;

    // Each load and unload starts a new generation; a load whose generation is no longer
    // current when it ends was superseded. The worker reads the shared copy.
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> currentGeneration_;
};

}  // namespace parlowen
