#pragma once
// Sizes every piece of the Sortformer streaming diarizer: the audio front end, the chunking of
// the feature stream into model calls, the embedding queue and speaker cache the model reads on
// every call, and the thresholds of the cache compression. Copied by value.
#include <cstdint>
#include <optional>

#include "sonaveil/foundation/ModelNames.hpp"

namespace sonaveil {

class SortformerConfig {
  public:
    using Variant = ModelNames::Sortformer::Variant;

    // The arguments are normalised: chunkLen is at least 1, spkcacheLen at least
    // (spkcacheSilFramesPerSpk + 1) * 4, and spkcacheUpdatePeriod lies between chunkLen and
    // fifoLen + chunkLen. The defaults are the fastV2 settings.
    explicit SortformerConfig(std::optional<Variant> modelVariant, std::int64_t chunkLen = 6,
                              std::int64_t chunkLeftContext = 1, std::int64_t chunkRightContext = 7,
                              std::int64_t fifoLen = 40, std::int64_t spkcacheLen = 188,
                              std::int64_t spkcacheUpdatePeriod = 31, float silenceThreshold = 0.2f,
                              std::int64_t spkcacheSilFramesPerSpk = 3,
                              float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                              float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                              float minPosScoresRate = 0.5f, bool debugMode = false);

    // The general default (the fastV2_1 settings) and one preset per model variant.
    static const SortformerConfig& defaultConfig();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    // The preset whose modelVariant is the given variant.
    static const SortformerConfig& preset(Variant variant);

    // Fixed for every configuration.
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t maxIndex = 99999;

    const std::optional<Variant>& modelVariant() const noexcept { return modelVariant_; }
    std::int64_t chunkLen() const noexcept { return chunkLen_; }
    std::int64_t chunkLeftContext() const noexcept { return chunkLeftContext_; }
    std::int64_t chunkRightContext() const noexcept { return chunkRightContext_; }
    std::int64_t fifoLen() const noexcept { return fifoLen_; }
    std::int64_t spkcacheLen() const noexcept { return spkcacheLen_; }
    std::int64_t spkcacheUpdatePeriod() const noexcept { return spkcacheUpdatePeriod_; }
    std::int64_t spkcacheSilFramesPerSpk() const noexcept { return spkcacheSilFramesPerSpk_; }
    bool debugMode() const noexcept { return debugMode_; }
    float silenceThreshold() const noexcept { return silenceThreshold_; }
    float predScoreThreshold() const noexcept { return predScoreThreshold_; }
    float scoresBoostLatest() const noexcept { return scoresBoostLatest_; }
    float strongBoostRate() const noexcept { return strongBoostRate_; }
    float weakBoostRate() const noexcept { return weakBoostRate_; }
    float minPosScoresRate() const noexcept { return minPosScoresRate_; }

    // Assignments store the value as given, without the constructor's normalisation.
    void setChunkLen(std::int64_t value) noexcept { chunkLen_ = value; }
    void setChunkLeftContext(std::int64_t value) noexcept { chunkLeftContext_ = value; }
    void setChunkRightContext(std::int64_t value) noexcept { chunkRightContext_ = value; }
    void setFifoLen(std::int64_t value) noexcept { fifoLen_ = value; }
    void setSpkcacheLen(std::int64_t value) noexcept { spkcacheLen_ = value; }
    void setSpkcacheUpdatePeriod(std::int64_t value) noexcept { spkcacheUpdatePeriod_ = value; }
    void setSpkcacheSilFramesPerSpk(std::int64_t value) noexcept {
        spkcacheSilFramesPerSpk_ = value;
    }
    void setDebugMode(bool value) noexcept { debugMode_ = value; }
    void setSilenceThreshold(float value) noexcept { silenceThreshold_ = value; }
    void setPredScoreThreshold(float value) noexcept { predScoreThreshold_ = value; }
    void setScoresBoostLatest(float value) noexcept { scoresBoostLatest_ = value; }
    void setStrongBoostRate(float value) noexcept { strongBoostRate_ = value; }
    void setWeakBoostRate(float value) noexcept { weakBoostRate_ = value; }
    void setMinPosScoresRate(float value) noexcept { minPosScoresRate_ = value; }

    // Seconds per model frame (0.08).
    float frameDurationSeconds() const noexcept;
    // Model frames per second: the inverse of the 32-bit frame duration, taken in 64 bits.
    double modelFrameHz() const noexcept;
    // Mel frames of the core chunk.
    std::int64_t coreFrames() const noexcept { return chunkLen_ * subsamplingFactor; }
    // Mel frames of one model input chunk, contexts included.
    std::int64_t chunkMelFrames() const noexcept {
        return (chunkLen_ + chunkLeftContext_ + chunkRightContext_) * subsamplingFactor;
    }
    // Whether both configurations give the model the same input shapes.
    bool isCompatible(const SortformerConfig& other) const noexcept;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;

  private:
    std::optional<Variant> modelVariant_;
    std::int64_t chunkLen_;
    std::int64_t chunkLeftContext_;
    std::int64_t chunkRightContext_;
    std::int64_t fifoLen_;
    std::int64_t spkcacheLen_;
    std::int64_t spkcacheUpdatePeriod_;
    std::int64_t spkcacheSilFramesPerSpk_;
    bool debugMode_;
    float silenceThreshold_;
    float predScoreThreshold_;
    float scoresBoostLatest_;
    float strongBoostRate_;
    float weakBoostRate_;
    float minPosScoresRate_;
};

}  // namespace sonaveil
