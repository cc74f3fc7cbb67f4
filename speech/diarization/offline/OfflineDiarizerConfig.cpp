/*
 * Holds the offline diarizer's settings and error type. It derives window and hop sizes in samples
 * from the segmentation settings, builds configurations, and checks every field before a run. The
 * factory make fills each section from its arguments. withSpeakerRange and withSpeakerCount return
 * modified copies that keep the two kinds of speaker constraint mutually exclusive. validate
 * throws OfflineDiarizationError at the first rule broken, and chunkSize and stepSize fall back to
 * zero or one for values it would reject.
 */
#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"

namespace sonaveil {
namespace {

// Windows above this many samples (about 4.4 minutes at 16 kHz) would make the stages allocate
// gigabytes per window; a window that rounds to no sample cannot be analysed.
constexpr double maxWindowSamples = 4194304.0;  // 2^22

// Truncates toward zero, so 160000.7 becomes 160000. Infinities and NaN fail the range test and
// yield 0 rather than reaching an undefined cast.
std::int64_t truncatedOrZero(double value) {
    // Beyond 2^63 (or NaN) the conversion is undefined.
    if (!(std::fabs(value) < 9.2e18)) return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace

OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail)
    : std::runtime_error(description(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// Prefixes the detail with a phrase chosen by kind. The no-speech kind ignores its detail, and the
// empty return covers a kind value outside the listed enumerators.
std::string OfflineDiarizationError::description(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::modelNotLoaded:
            return "Model not loaded: " + detail;
        case Kind::invalidConfiguration:
            return "Invalid configuration: " + detail;
        case Kind::invalidBatchSize:
            return "Invalid batch size: " + detail;
        case Kind::processingFailed:
            return "Processing failed: " + detail;
        case Kind::exportFailed:
            return "Failed to export data: " + detail;
        case Kind::noSpeechDetected:
            return "No speech detected in audio";
    }
    return {};
}

// Window length in samples, truncated: 10.0 s at 16000 Hz gives 160000. A window that validate
// would reject, such as one with a NaN duration, yields 0 instead of an undefined value.
std::int64_t OfflineDiarizerConfig::Segmentation::chunkSize() const {
    return truncatedOrZero(windowDurationSeconds * static_cast<double>(sampleRate));
}

// Hop between windows: chunkSize times stepRatio, truncated and never below 1, so callers can
// divide by it. 160000 samples with a ratio of 0.1 give 16000, and a zero chunk still gives 1.
std::int64_t OfflineDiarizerConfig::Segmentation::stepSize() const {
    return std::max<std::int64_t>(1,
                                  truncatedOrZero(static_cast<double>(chunkSize()) * stepRatio));
}

// Builds a configuration section by section. The clustering speaker limits and every field not
// passed in stay at their defaults.
OfflineDiarizerConfig OfflineDiarizerConfig::make(const Segmentation& segmentation,
                                                  const Embedding& embedding,
                                                  double clusteringThreshold, double warmStartFa,
                                                  double warmStartFb, const VBx& vbx,
                                                  const PostProcessing& postProcessing,
                                                  std::optional<std::string> embeddingsPath) {
    OfflineDiarizerConfig config;
    config.segmentation = segmentation;
    config.embedding = embedding;
    config.clustering.threshold = clusteringThreshold;
    config.clustering.warmStartFa = warmStartFa;
    config.clustering.warmStartFb = warmStartFb;
    config.vbx = vbx;
    config.postProcessing = postProcessing;
    config.exportSettings.embeddingsPath = std::move(embeddingsPath);
    return config;
}

// Returns a copy bounded by min and max and clears any fixed speaker count, so the copy never
// carries both kinds of constraint.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerRange(std::optional<std::int64_t> min,
                                                              std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

// Returns a copy with a fixed speaker count and no min or max bound; this builder and
// withSpeakerRange undo each other.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerCount(std::int64_t count) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// Checks run in this order and the first failure throws, so a later field is reported only once
// the earlier ones pass.
void OfflineDiarizerConfig::validate() const {
    using detail::doubleText;
    using detail::floatText;
    using E = OfflineDiarizationError;
    // Every comparison is written so that NaN fails it.
    const double threshold = clustering.threshold;
    if (!(threshold > 0.0 && threshold <= 1.4142135623730951)) {
        throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                      doubleText(threshold));
    }
    if (!(clustering.warmStartFa > 0.0 && clustering.warmStartFb > 0.0)) {
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                      doubleText(clustering.warmStartFa) +
                                      ", Fb=" + doubleText(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0.0)) {
        throw E::invalidConfiguration(
            "segmentation.windowDurationSeconds must be positive, got " +
            doubleText(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0.0 && segmentation.stepRatio <= 1.0)) {
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                      doubleText(segmentation.stepRatio));
    }
    // Recomputes the window as chunkSize does but before truncation, so 0.00005 s at 16000 Hz (0.8
    // samples) is refused here instead of producing a zero-sample window.
    const double windowSamples =
        segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    if (!(windowSamples >= 1.0 && windowSamples <= maxWindowSamples)) {
        throw E::invalidConfiguration(
            "segmentation window must hold from 1 to 4194304 samples, got " +
            doubleText(windowSamples));
    }
    // The upper limit of 32 matches the clamp the embedding extractor applies to its batch size.
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) {
        throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) {
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " +
                                      std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0.0))
        throw E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0.0))
        throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0.0))
        throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0.0))
        throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0.0))
        throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0.0f && onset <= 1.0f)) {
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                      floatText(onset));
    }
    const float offset = segmentation.speechOffsetThreshold;
    // Offset is bounded by the onset, which was checked just above, so the offset also lies in [0,
    // 1] and never exceeds the onset.
    if (!(offset >= 0.0f && offset <= onset)) {
        throw E::invalidConfiguration(
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
            floatText(offset));
    }
}

}  // namespace sonaveil
