#pragma once
// The Whisper engine: transcribes with the process's one core AudioProcessor. Models reach the
// processor through the model service, not through this class.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/TranscriptionEngine.hpp"

namespace quorvale::core {
class AudioProcessor;
}

namespace parlowen {

class WhisperEngine final : public TranscriptionEngine {
  public:
    using VadModelPathProvider = std::function<std::optional<std::string>()>;
    // Transcribes on the worker: the processor's transcribe_audio_samples when empty.
    using Transcribe =
        std::function<std::string(quorvale::core::AudioProcessor&, const std::vector<float>&)>;

    WhisperEngine(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                  VadModelPathProvider vadModelPathProvider, Transcribe transcribe = {});

    TranscriptionEngineKind kind() const override { return TranscriptionEngineKind::whisper; }
    // Both ask the processor at every read.
    bool isModelLoaded() const override;
    std::optional<std::string> modelName() const override;

    // Refused: a Whisper model is loaded by the model service, which checks the file name
    // against the downloaded catalogue models.
    void loadModel(const std::string& name, Completion<void> done) override;
    void unloadModel() override;
    // Runs the processor on a background thread; the text comes back unchanged and core
    // errors come back as they are.
    void transcribe(std::vector<float> samples, Completion<std::string> done) override;

    const VadModelPathProvider& vadModelPathProvider() const { return vadModelPathProvider_; }

  private:
    std::shared_ptr<quorvale::core::AudioProcessor> processor_;
    VadModelPathProvider vadModelPathProvider_;
    Transcribe transcribe_;
};

}  // namespace parlowen
