#pragma once
// Streaming on top of the Qwen3 recogniser without incremental decoding: samples collect in one
// growing buffer, and once enough audio is buffered and enough has arrived since the last pass,
// the whole buffer (cut at the front to the longest duration) is transcribed again. Every pass
// gives the complete current transcript.
//
// One mutex covers each whole operation, the recogniser's pass included: the manager's lock is
// always taken before the recogniser's, and calls on one manager run one after another.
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
    // A non-final result when a pass ran.
    std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    // The final result; the manager is empty afterwards.
    Qwen3StreamingResult finish();
    std::string currentTranscript() const;
    double currentAudioDuration() const;

  private:
    void resetLocked();
    void trimLocked();
    std::string passLocked();

    mutable std::mutex mutex_;
    std::shared_ptr<Qwen3AsrManager> asrManager_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0.0;
    std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace sonaveil
