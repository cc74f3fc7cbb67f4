#pragma once

#include "sonaveil/asr/TdtConfig.hpp"

namespace sonaveil {

// Configuration of the offline transcriber. Immutable once made.
class ASRConfig {
  public:
    // parallelChunkConcurrency is stored as at least 1.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
              int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
              bool melChunkContext, bool dualDecodeArbitration);

    static const ASRConfig& defaultConfig();

    // A copy with other decoder settings and encoder width; every other field is kept.
    ASRConfig withDecoding(TdtConfig tdtConfig, int encoderHiddenSize) const;

    int sampleRate() const noexcept { return sampleRate_; }
    const TdtConfig& tdtConfig() const noexcept { return tdtConfig_; }
    int encoderHiddenSize() const noexcept { return encoderHiddenSize_; }
    int parallelChunkConcurrency() const noexcept { return parallelChunkConcurrency_; }
    bool streamingEnabled() const noexcept { return streamingEnabled_; }
    int streamingThreshold() const noexcept { return streamingThreshold_; }
    bool melChunkContext() const noexcept { return melChunkContext_; }
    bool dualDecodeArbitration() const noexcept { return dualDecodeArbitration_; }

  private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    int streamingThreshold_;
    bool melChunkContext_;
    bool dualDecodeArbitration_;
};

}  // namespace sonaveil
