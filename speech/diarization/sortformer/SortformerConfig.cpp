#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace sonaveil {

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
    static const SortformerConfig config(Variant::fastV2_1, 6, 1, 7, 40, 188, 31);
    return config;
}

const SortformerConfig& SortformerConfig::fastV2() {
    static const SortformerConfig config(Variant::fastV2, 6, 1, 7, 40, 188, 31);
    return config;
}

const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig config(Variant::fastV2_1, 6, 1, 7, 40, 188, 31);
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig config(Variant::balancedV2, 6, 1, 7, 188, 188, 144);
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig config(Variant::balancedV2_1, 6, 1, 7, 188, 188, 144);
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2() {
    static const SortformerConfig config(Variant::highContextV2, 340, 1, 40, 40, 188, 340);
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig config(Variant::highContextV2_1, 340, 1, 40, 40, 188, 340);
    return config;
}

const SortformerConfig& SortformerConfig::preset(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return fastV2();
        case Variant::fastV2_1:
            return fastV2_1();
        case Variant::balancedV2:
            return balancedV2();
        case Variant::balancedV2_1:
            return balancedV2_1();
        case Variant::highContextV2:
            return highContextV2();
        case Variant::highContextV2_1:
            return highContextV2_1();
    }
    return defaultConfig();
}

float SortformerConfig::frameDurationSeconds() const noexcept {
    return static_cast<float>(melStride * subsamplingFactor) / static_cast<float>(sampleRate);
}

double SortformerConfig::modelFrameHz() const noexcept {
    return 1.0 / static_cast<double>(frameDurationSeconds());
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const noexcept {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen_ == other.fifoLen_ &&
           spkcacheLen_ == other.spkcacheLen_;
}

}  // namespace sonaveil
