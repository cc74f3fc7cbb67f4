#pragma once
// Streaming on top of the Qwen3 recogniser without incremental decoding: samples collect in one
// growing buffer, and once enough audio is buffered and enough has arrived since the last pass,
// the whole buffer (cut at the front to the longest duration) is transcribed again. Every pass
// gives the complete current transcript.
//
// The mutex guards the buffer and the transcript, never a pass: a pass copies the buffer under
// it, runs the recogniser without it and publishes under it again, so reads and new audio do
// not wait for the recogniser, and the manager never holds its lock while taking the
// recogniser's. Passes may overlap and finish in any order; a pass publishes only when no newer
// pass has and no reset has come since it started, so a late pass never brings back an older
// transcript or one of an earlier stream.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"

namespace sonaveil {

class Qwen3AsrManager;

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;
    double chunkSeconds = 2.0;
    double maxAudioSeconds = 30.0;
    std::optional<Qwen3AsrConfig::Language> language;

    static const Qwen3StreamingConfig& defaultConfig();
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0.0;
    bool isFinal = false;
};

class Qwen3StreamingManager {
  public:
    // Seconds and durations must be finite and not negative (std::invalid_argument otherwise).
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                          Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

    void configure(Qwen3StreamingConfig config);
    void reset();
    // A non-final result when a pass ran and published its text; nothing when no pass was due or
    // a newer pass or a reset overtook it.
    std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    // The final result; the manager is empty afterwards. When a reset comes while its last pass
    // runs, the result is that pass's and the stream begun since stays.
    Qwen3StreamingResult finish();
    std::string currentTranscript() const;
    double currentAudioDuration() const;

  private:
    // What a pass works on, taken under the lock.
    struct Pass {
        std::vector<float> samples;
        std::optional<std::string> language;
        std::uint64_t number = 0;
        std::uint64_t generation = 0;
    };

    void resetLocked();
    void trimLocked();
    Pass startPassLocked();
    std::string run(const Pass& pass) const;
    // Whether the stream the pass started in is still the current one.
    bool isSameStreamLocked(const Pass& pass) const { return pass.generation == generation_; }
    // Stores the text of a finished pass unless a newer pass or a reset came first.
    bool publishLocked(const Pass& pass, const std::string& text);

    mutable std::mutex mutex_;
    const std::shared_ptr<Qwen3AsrManager> asrManager_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0.0;
    std::int64_t samplesSinceLastTranscribe_ = 0;
    // Counted up by every reset.
    std::uint64_t generation_ = 0;
    std::uint64_t passesStarted_ = 0;
    // The number of the pass whose text lastTranscript_ holds.
    std::uint64_t publishedPass_ = 0;
};

}  // namespace sonaveil
