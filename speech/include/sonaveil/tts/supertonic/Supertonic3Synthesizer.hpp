#pragma once
// One chunk of text into samples: durations, text embedding, a noisy latent denoised step by
// step under the voice style, and the vocoder's waveform cut to the predicted length.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"
#include "sonaveil/tts/supertonic/Supertonic3ModelStore.hpp"
#include "sonaveil/tts/supertonic/Supertonic3UnicodeProcessor.hpp"

namespace sonaveil {

class Supertonic3Synthesizer {
  public:
    // Fills the span with uniform random 64-bit words.
    using UniformSource = std::function<void(std::span<std::uint64_t> words)>;
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // seconds
    };
    struct NoisyLatent {
        std::vector<float> noise;  // [B, C, T]
        std::vector<float> mask;   // [B, 1, T]
        std::int64_t batch = 0;
        std::int64_t channels = 0;
        std::int64_t length = 0;  // T
    };
    // The longest duration a chunk may have, in seconds.
    static constexpr float maxDuration = 600.0f;

    // The system's random source, read in blocks.
    static void systemUniformWords(std::span<std::uint64_t> words);

    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                           std::shared_ptr<const Supertonic3UnicodeProcessor> processor,
                           UniformSource uniforms = systemUniformWords);

    // Throws Supertonic3Error, or std::invalid_argument for negative steps or a non-finite
    // speed (before any model runs).
    Result synthesize(const std::string& text, const std::string& language,
                      const Supertonic3VoiceStyle& voiceStyle, int totalSteps, float speed) const;

    static NoisyLatent sampleNoisyLatent(const std::vector<float>& durations,
                                         std::int64_t sampleRate, std::int64_t baseChunkSize,
                                         std::int64_t chunkCompressFactor, std::int64_t latentDim,
                                         const UniformSource& uniforms);
    static std::vector<float> latentMask(const std::vector<std::int64_t>& lengths,
                                         std::int64_t maxLength);

    const std::shared_ptr<Supertonic3ModelStore>& store() const noexcept { return store_; }
    const AppLogger& logger() const noexcept { return logger_; }

  private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3UnicodeProcessor> processor_;
    UniformSource uniforms_;
};

}  // namespace sonaveil
