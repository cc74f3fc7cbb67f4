/*
 * Adapts the shared core AudioProcessor to the TranscriptionEngine interface. State queries read
 * the processor directly, and loadModel always fails. transcribe runs the injectable Transcribe
 * function on a background thread and delivers its text or exception to `done`.
 */
#include "dictation/WhisperEngine.hpp"

#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/error.hpp"
#include "threads/Background.hpp"

namespace parlowen {

WhisperEngine::WhisperEngine(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                             VadModelPathProvider vadModelPathProvider, Transcribe transcribe)
    : processor_(std::move(processor)),
      vadModelPathProvider_(std::move(vadModelPathProvider)),
      transcribe_(std::move(transcribe)) {
    // An empty Transcribe falls back to the processor's own transcribe_audio_samples.
    if (!transcribe_) {
        transcribe_ = [](quorvale::core::AudioProcessor& processor,
                         const std::vector<float>& samples) {
            return processor.transcribe_audio_samples(samples);
        };
    }
}

bool WhisperEngine::isModelLoaded() const { return processor_->is_model_loaded(); }

std::optional<std::string> WhisperEngine::modelName() const {
    return processor_->get_loaded_model_name();
}

void WhisperEngine::loadModel(const std::string& name, Completion<void> done) {
    // This completes at once with a failure; `name` appears only in the message.
    complete(done, Outcome<void>::failure(
                       std::make_exception_ptr(quorvale::core::CoreError::invalidArgument(
                           "Whisper models are loaded through the model service: " + name))));
}

void WhisperEngine::unloadModel() { processor_->unload_model(); }

void WhisperEngine::transcribe(std::vector<float> samples, Completion<std::string> done) {
    runInBackground<std::string>(
        [processor = processor_, transcribe = transcribe_, samples = std::move(samples)] {
            return transcribe(*processor, samples);
        },
        std::move(done), BackgroundPriority::userInitiated);
}

}  // namespace parlowen
