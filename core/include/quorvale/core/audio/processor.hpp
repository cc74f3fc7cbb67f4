#pragma once
// The core's speech-to-text engine: at most one Whisper model with one reusable decoding
// state, and the transcription settings the application changes between dictations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvale/core/sync.hpp"

namespace quorvale::core {

namespace detail {
struct WhisperCalls;
struct LoadedWhisperModel;
struct ProcessorAccess;
}  // namespace detail

// Every call is synchronous and may come from any thread. Transcriptions (and the model swaps
// of load_whisper_model and unload_model) run one at a time; the settings calls and getters
// never wait for a running transcription, which reads the settings once as it starts.
class AudioProcessor : public std::enable_shared_from_this<AudioProcessor> {
  public:
    static std::shared_ptr<AudioProcessor> create();
    ~AudioProcessor();

    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    std::optional<std::string> get_initial_prompt();
    // Absent means automatic language detection.
    std::optional<std::string> get_language();
    // The file name of the loaded model ("unknown" when it has none); absent with no model.
    std::optional<std::string> get_loaded_model_name();
    bool is_model_loaded();

    // Loads the ggml model file at model_path and swaps it in; a failed load keeps the
    // previous model. Throws CoreError InvalidArgument, ModelLoadFailed or InternalError.
    void load_whisper_model(const std::string& model_path);
    // Both take effect at the next transcription. A value containing a NUL character cannot
    // reach whisper.cpp and is refused with InternalFailure.
    void set_initial_prompt(std::optional<std::string> prompt);
    void set_language(std::optional<std::string> language);
    // Throws CoreError InvalidArgument when nothing, or no regular file, is at path.
    void set_vad_model_path(const std::string& path);

    // 16 kHz mono samples to one line of text, empty for near-silent audio. Throws CoreError
    // InvalidAudio, ModelNotLoaded, TranscriptionFailed or InternalError.
    std::string transcribe_audio_samples(const std::vector<float>& samples);
    void unload_model();

  private:
    friend struct detail::ProcessorAccess;
    struct Private {};

  public:
    AudioProcessor(Private, std::unique_ptr<const detail::WhisperCalls> calls);

  private:
    std::unique_ptr<const detail::WhisperCalls> calls_;

    // Held through a whole inference, and by model swaps so they wait for it.
    PoisonMutex inferenceMutex_;
    // Guards the fields below; never held while whisper.cpp runs or a record is logged.
    PoisonMutex settingsMutex_;
    std::optional<std::string> vadModelPath_;
    std::optional<std::string> loadedModelName_;
    std::optional<std::string> initialPrompt_;
    std::optional<std::string> language_;
    std::shared_ptr<detail::LoadedWhisperModel> model_;
};

}  // namespace quorvale::core
