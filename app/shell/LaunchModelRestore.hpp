#pragma once
// The launch's model step: hands the voice-activity model to the processor, reads the list of
// downloaded Whisper models, then loads the active engine's model (Parakeet only when its
// model set is complete on disk; Whisper only when the saved model is downloaded).
#include <functional>
#include <memory>

#include "logging/LogSink.hpp"

namespace parlowen {

class ActiveModelManager;
class DictationServices;
class ModelServiceProtocol;
class ParakeetEngineControl;
class VadServiceProtocol;

struct LaunchModelServices {
    std::shared_ptr<VadServiceProtocol> vadService;
    std::shared_ptr<ModelServiceProtocol> modelService;
    std::shared_ptr<ParakeetEngineControl> parakeetEngine;
};

// Logs each step under "Lifecycle"; `done` runs on the GUI thread after "Model loading
// complete", whatever was or was not loaded. The manager must outlive the restore.
void restoreModelsAtLaunch(const LaunchModelServices& services, ActiveModelManager& manager,
                           std::function<void()> done = {}, LogSink log = debugLogSink());
// Over the dictation services' own voice-activity and model services and Parakeet engine.
void restoreModelsAtLaunch(DictationServices& services, ActiveModelManager& manager,
                           std::function<void()> done = {}, LogSink log = debugLogSink());

}  // namespace parlowen
