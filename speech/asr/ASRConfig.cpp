/*
 * Holds immutable recognition settings. defaultConfig builds one shared instance on first use, and
 * withDecoding makes a copy in which only the decoding settings and the encoder hidden size
 * change.
 */
#include "sonaveil/asr/ASRConfig.hpp"

#include <algorithm>
#include <utility>

namespace sonaveil {

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
                     int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
                     bool melChunkContext, bool dualDecodeArbitration)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max(1, parallelChunkConcurrency)),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold),
      melChunkContext_(melChunkContext),
      dualDecodeArbitration_(dualDecodeArbitration) {}

const ASRConfig& ASRConfig::defaultConfig() {
    // A function-local static, so it is built once and its initialisation is thread-safe.
    static const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000, true,
                                  false);
    return config;
}

ASRConfig ASRConfig::withDecoding(TdtConfig tdtConfig, int encoderHiddenSize) const {
    // The concurrency passed here is already clamped, so it keeps its value.
    return ASRConfig(sampleRate_, std::move(tdtConfig), encoderHiddenSize,
                     parallelChunkConcurrency_, streamingEnabled_, streamingThreshold_,
                     melChunkContext_, dualDecodeArbitration_);
}

}  // namespace sonaveil
