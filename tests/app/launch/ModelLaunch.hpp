#pragma once
// The launch's model step over real services: the user defaults, the core's processor and
// downloader over a models folder, the model service and the active model manager, wired as
// the application wires them. The launching child process and the test build it the same way.
#include <functional>
#include <memory>
#include <string>

#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/LaunchModelRestore.hpp"

namespace parlowen::testing {

struct ModelLaunch {
    ModelLaunch(std::shared_ptr<platform::settings::UserDefaults> userDefaults,
                const std::filesystem::path& modelsDir, LogSink logSink,
                decltype(ModelServiceOptions::loadWhisperModel) load = {})
        : defaults(std::move(userDefaults)),
          log(std::move(logSink)),
          downloader(quorvale::core::ModelDownloader::create(modelsDir.string())) {
        ModelService::Options options;
        options.modelsDirectory = modelsDir;
        options.defaults = defaults;
        options.loadWhisperModel = std::move(load);
        options.log = log;
        service = std::make_shared<ModelService>(processor, downloader, nullptr, options);
        manager = std::make_unique<ActiveModelManager>(
            defaults,
            ActiveModelManager::Services{
                nullptr, [s = service]() -> std::shared_ptr<ModelServiceProtocol> { return s; }},
            log);
    }

    // Runs the launch's model step, logging to the log given at construction; `done` follows
    // "Model loading complete".
    void restore(std::function<void()> done) {
        restoreModelsAtLaunch(LaunchModelServices{nullptr, service, nullptr}, *manager,
                              std::move(done), log);
    }

    std::shared_ptr<platform::settings::UserDefaults> defaults;
    LogSink log;
    std::shared_ptr<quorvale::core::AudioProcessor> processor =
        quorvale::core::AudioProcessor::create();
    std::shared_ptr<quorvale::core::ModelDownloader> downloader;
    std::shared_ptr<ModelService> service;
    std::unique_ptr<ActiveModelManager> manager;
};

}  // namespace parlowen::testing
