/*
 * Runs the launch model sequence. VAD setup and the model list refresh happen synchronously; then
 * the active engine's model is loaded. Every branch either calls finish directly or hands it to
 * the asynchronous load as that load's completion, so the "Model loading complete" line and done
 * follow the load. Missing services are skipped instead of failing.
 */
#include "shell/LaunchModelRestore.hpp"

#include "dictation/DictationServices.hpp"
#include "dictation/ParakeetEngine.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "models/VadService.hpp"

namespace parlowen {

void restoreModelsAtLaunch(const LaunchModelServices& services, ActiveModelManager& manager,
                           std::function<void()> done, LogSink log) {
    auto info = [log](const std::string& message) {
        if (log) log(LogSinkLevel::info, "Lifecycle", message);
    };
    auto finish = [info, done = std::move(done)] {
        info("Model loading complete");
        if (done) done();
    };

    info("Setting up VAD model...");
    // VAD setup comes first and does not block the rest: its failures are only logged by the
    // service.
    if (services.vadService) services.vadService->setup();
    info("VAD setup complete");
    if (services.modelService) services.modelService->refreshAvailableModels();

    if (manager.activeEngine() == TranscriptionEngineKind::parakeet) {
        // A Parakeet engine that is absent or has no downloaded model ends the sequence without
        // loading anything.
        if (!services.parakeetEngine ||
            !services.parakeetEngine->isModelDownloaded(ActiveModelManager::parakeetVersion)) {
            info("Active engine is Parakeet but model not downloaded \xE2\x80\x94 skipping");
            return finish();
        }
        info("Active engine is Parakeet \xE2\x80\x94 loading model...");
        // Its own failures are logged by the manager.
        return manager.loadParakeetModel(std::move(finish));
    }

    info("Active engine is Whisper \xE2\x80\x94 loading saved model...");
    // Without a model service, no Whisper model can be restored, so loading ends at once.
    if (!services.modelService) return finish();
    // A saved model that is missing is logged by the model service; the launch goes on.
    services.modelService->restoreSavedModel(
        [finish = std::move(finish)](Outcome<void>) { finish(); });
}

// Adapts DictationServices into the plain service bundle and forwards everything else unchanged.
void restoreModelsAtLaunch(DictationServices& services, ActiveModelManager& manager,
                           std::function<void()> done, LogSink log) {
    restoreModelsAtLaunch(LaunchModelServices{services.vadService(), services.modelService(),
                                              services.parakeetEngine()},
                          manager, std::move(done), std::move(log));
}

}  // namespace parlowen
