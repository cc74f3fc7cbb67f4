/*
 * Builds the Sortformer streaming settings, clamping sizes in the constructor, and serves them as
 * static presets, one per model variant plus a default. Each preset is built once on first use and
 * returned by reference, so every caller shares the same instance. It also derives model frame
 * timing from the fixed mel stride, subsampling factor and sample rate, and tells whether two
 * configurations size their buffers alike.
 */
#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <array>

namespace sonaveil {

// chunkLen is raised to at least 1, and the speaker cache to at least spkcacheSilFramesPerSpk + 1
// frames per speaker. The update period is held between chunkLen_ and fifoLen + chunkLen_: for
// fastV2, 31 lies in [6, 46] and stays, while 100 would drop to 46. That expression reads
// chunkLen_, so it depends on that member being initialized first, which C++ decides by
// declaration order.
SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, std::int64_t chunkLen,
                                   std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                   std::int64_t fifoLen, std::int64_t spkcacheLen,
                                   std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate,
                                   float weakBoostRate, float minPosScoresRate, bool debugMode)
    : modelVariant_(modelVariant),
      chunkLen_(std::max<std::int64_t>(1, chunkLen)),
      chunkLeftContext_(chunkLeftContext),
      chunkRightContext_(chunkRightContext),
      fifoLen_(fifoLen),
      spkcacheLen_(std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheUpdatePeriod_(
          std::max(chunkLen_, std::min(fifoLen + chunkLen_, spkcacheUpdatePeriod))),
      spkcacheSilFramesPerSpk_(spkcacheSilFramesPerSpk),
      debugMode_(debugMode),
      silenceThreshold_(silenceThreshold),
      predScoreThreshold_(predScoreThreshold),
      scoresBoostLatest_(scoresBoostLatest),
      strongBoostRate_(strongBoostRate),
      weakBoostRate_(weakBoostRate),
      minPosScoresRate_(minPosScoresRate) {}

const SortformerConfig& SortformerConfig::defaultConfig() {
    // Same values as the fastV2_1 preset, but a separate instance.
    static const SortformerConfig config(Variant::fastV2_1, 6, 1, 7, 40, 188, 31);
    return config;
}

const SortformerConfig& SortformerConfig::preset(Variant variant) {
    // One per variant, in variant order; the two releases of a family share their settings.
    static const std::array<SortformerConfig, 6> presets = {
        SortformerConfig(Variant::fastV2, 6, 1, 7, 40, 188, 31),
        SortformerConfig(Variant::fastV2_1, 6, 1, 7, 40, 188, 31),
        SortformerConfig(Variant::balancedV2, 6, 1, 7, 188, 188, 144),
        SortformerConfig(Variant::balancedV2_1, 6, 1, 7, 188, 188, 144),
        SortformerConfig(Variant::highContextV2, 340, 1, 40, 40, 188, 340),
        SortformerConfig(Variant::highContextV2_1, 340, 1, 40, 40, 188, 340),
    };
    // Indexed by the enumerator's value, so the array order has to match the Variant order.
    return presets[static_cast<std::size_t>(variant)];
}

const SortformerConfig& SortformerConfig::fastV2() { return preset(Variant::fastV2); }
const SortformerConfig& SortformerConfig::fastV2_1() { return preset(Variant::fastV2_1); }
const SortformerConfig& SortformerConfig::balancedV2() { return preset(Variant::balancedV2); }
const SortformerConfig& SortformerConfig::balancedV2_1() { return preset(Variant::balancedV2_1); }
const SortformerConfig& SortformerConfig::highContextV2() { return preset(Variant::highContextV2); }
const SortformerConfig& SortformerConfig::highContextV2_1() {
    return preset(Variant::highContextV2_1);
}

// Samples per model frame (mel hop times subsampling) divided by samples per second.
float SortformerConfig::frameDurationSeconds() const noexcept {
    return static_cast<float>(melStride * subsamplingFactor) / static_cast<float>(sampleRate);
}

double SortformerConfig::modelFrameHz() const noexcept {
    return 1.0 / static_cast<double>(frameDurationSeconds());
}

// Compares only the buffer sizes; contexts, thresholds and boost rates may differ.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const noexcept {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen_ == other.fifoLen_ &&
           spkcacheLen_ == other.spkcacheLen_;
}

}  // namespace sonaveil
