/*
 * Runs streaming speaker diarization. Audio is resampled when a source rate is given and turned
 * into feature chunks. Each chunk goes through the main model with the speaker cache and FIFO from
 * the streaming state, and the state updater splits the predictions into confirmed frames and a
 * tentative tail that the shared timeline absorbs. One mutex guards the models, state, feature
 * stream and counters; where the timeline's own lock is also held, it is taken second. initialize
 * must come first, or processing throws notInitialized.
 */
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "diarization/sortformer/SortformerText.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"
#include "sonaveil/diarization/sortformer/SortformerFeatureLoader.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"

namespace sonaveil {

namespace {

// Speaker slots per frame; prediction arrays hold frames times this count.
constexpr std::int64_t speakers = SortformerConfig::numSpeakers;

// Sizes the model inputs and the state update rely on; a value outside them would make
// negative or empty buffers or an empty clipping range, so it is refused up front.
const SortformerConfig& checked(const SortformerConfig& config) {
    auto refuse = [](const std::string& what) { throw SortformerError::configurationError(what); };
    if (config.chunkLen() <= 0) {
        refuse("chunkLen must be positive, got " + std::to_string(config.chunkLen()));
    }
    if (config.fifoLen() <= 0) {
        refuse("fifoLen must be positive, got " + std::to_string(config.fifoLen()));
    }
    if (config.spkcacheLen() <= 0) {
        refuse("spkcacheLen must be positive, got " + std::to_string(config.spkcacheLen()));
    }
    if (config.chunkLeftContext() < 0) {
        refuse("chunkLeftContext must not be negative, got " +
               std::to_string(config.chunkLeftContext()));
    }
    if (config.chunkRightContext() < 0) {
        refuse("chunkRightContext must not be negative, got " +
               std::to_string(config.chunkRightContext()));
    }
    const float t = config.predScoreThreshold();
    // Written as a negated range test so NaN, which fails both comparisons, is refused too.
    if (!(t >= 0.0f && t <= 1.0f)) {
        refuse("predScoreThreshold must lie in [0, 1], got " + detail::fixed(t, 6));
    }
    return config;
}

// The timeline always gets as many speaker slots as the model, whatever the caller's config says.
DiarizerTimelineConfig withSortformerSlots(DiarizerTimelineConfig config) {
    config.numSpeakers = speakers;
    return config;
}

}  // namespace

// checked() runs while state_ is built, so a bad configuration throws from the constructor.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSortformerSlots(timelineConfig))),
      state_(checked(config)),
      config_(config),
      stateUpdater_(config),
      features_(config) {}

// Models load before the lock is taken, so a slow load does not block other calls. They then
// replace any earlier models, and the stream state, buffers and timeline start fresh with no
// speakers kept.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration;
    {
        std::lock_guard lock(lock_);
        models_.reset();
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info("Sortformer initialized in " + sortformer::fixed(duration, 2) + "s");
}

// Same as the path overload but with models already loaded, so no load time is logged.
void SortformerDiarizer::initialize(SortformerModels models) {
    {
        std::lock_guard lock(lock_);
        models_.reset();
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard lock(lock_);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

// Returns nullopt when the input is usable as is (no rate given, or it equals the model rate), and
// callers then use the original span. Empty input yields an empty vector. Runs without the lock,
// so conversion does not block other calls.
std::optional<std::vector<float>> SortformerDiarizer::resampled(
    std::span<const float> samples, std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate ||
        *sourceSampleRate == static_cast<double>(SortformerConfig::sampleRate)) {
        return std::nullopt;
    }
    if (samples.empty()) return std::vector<float>();
    return AudioConverter(static_cast<double>(SortformerConfig::sampleRate))
        .resample(samples, *sourceSampleRate);
}

// Clears the feature stream, chunk counter, processed-frame count and finalized flag, and resets
// the timeline. The streaming state is left to the caller, which replaces it first where needed.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    features_.reset();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    std::lock_guard timelineLock(timeline_->lock());
    timeline_->resetLocked(keepingSpeakers);
}

// Buffers the samples and lets the feature stream frame what it can now; no model call happens
// here.
void SortformerDiarizer::addAudioLocked(std::span<const float> samples) {
    features_.append(samples);
    features_.extractForNextChunk();
}

void SortformerDiarizer::addAudio(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) {
    const auto converted = resampled(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    addAudioLocked(converted ? std::span<const float>(*converted) : samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard lock(lock_);
    addAudioLocked(samples);
}

// Runs one chunk through the main model with the current cache and FIFO, then lets the state
// updater fold the result into state_ and split the predictions. Context counts are in model
// frames. Embeddings beyond the reported chunk length are cut first, so the updater sees at most
// chunkLength × preEncoderDims values.
StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& features,
                                                         std::int64_t melLength,
                                                         std::int64_t leftContext,
                                                         std::int64_t rightContext) {
    auto output = models_->runMainModel(features, melLength, state_.spkcache, state_.spkcacheLength,
                                        state_.fifo, state_.fifoLength, config_);
    const auto kept = std::min<std::size_t>(
        output.chunkEmbeddings.size(),
        static_cast<std::size_t>(output.chunkLength * SortformerConfig::preEncoderDims));
    output.chunkEmbeddings.resize(kept);
    auto result = stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions,
                                                leftContext, rightContext);
    // Once nonzero, later streaming chunks get the configured left context.
    ++diarizerChunkIndex_;
    return result;
}

StreamingUpdateResult SortformerDiarizer::runTailLocked(
    const SortformerFeatureStream::Chunk& tail) {
    const std::int64_t sub = SortformerConfig::subsamplingFactor;
    // Left context in mel frames is rounded to the nearest model frame; with a factor of 4, 6 mel
    // frames give (6 + 2) / 4 = 2. The right context is 0 because nothing follows the tail.
    return runChunkLocked(tail.features, tail.length, (tail.leftContext + sub / 2) / sub, 0);
}

// Drains every chunk the feature stream has ready. Confirmed predictions from all chunks are
// concatenated, but only the last chunk's tentative ones are kept, since each supersedes the one
// before. Returns nullopt when no chunk confirmed anything. The result starts at
// numFramesProcessed_, which callers advance afterwards.
std::optional<DiarizerChunkResult> SortformerDiarizer::processBufferedLocked() {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> finalized;
    std::int64_t finalizedFrames = 0;
    std::vector<float> tentative;
    while (auto chunk = features_.nextStreamingChunk()) {
        // The first chunk of a stream gets no left context, as nothing precedes it.
        const std::int64_t left = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext();
        auto result =
            runChunkLocked(chunk->features, chunk->length, left, config_.chunkRightContext());
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        finalizedFrames += result.confirmedFrameCount();
        tentative = std::move(result.tentative);
    }
    if (finalized.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / speakers;
    return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), finalizedFrames,
                               std::move(tentative), tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard lock(lock_);
    auto result = processBufferedLocked();
    if (!result) return std::nullopt;
    // The count advances before the timeline update, and lock_ stays held while the timeline lock
    // is taken.
    numFramesProcessed_ += result->finalizedFrameCount;
    std::lock_guard timelineLock(timeline_->lock());
    return timeline_->addChunkLocked(std::move(*result));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const auto converted = resampled(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    addAudioLocked(converted ? std::span<const float>(*converted) : samples);
    auto result = processBufferedLocked();
    if (!result) return std::nullopt;
    numFramesProcessed_ += result->finalizedFrameCount;
    std::lock_guard timelineLock(timeline_->lock());
    return timeline_->addChunkLocked(std::move(*result));
}

// Settles the stream once: it drains the remaining chunks, flushes the audio and runs the tail.
// All confirmed frames plus the last tentative ones then reach the timeline as one update before
// it is finalized. A second call returns nullopt.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard lock(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;

    std::vector<float> collected;
    std::optional<std::vector<float>> lastTentative;
    // Extracting before each pass frames audio left from earlier chunks; the loop ends when a pass
    // confirms nothing.
    for (;;) {
        features_.extractForNextChunk();
        auto result = processBufferedLocked();
        if (!result) break;
        collected.insert(collected.end(), result->finalizedPredictions.begin(),
                         result->finalizedPredictions.end());
        numFramesProcessed_ += result->finalizedFrameCount;
        lastTentative = std::move(result->tentativePredictions);
    }
    // The end of the stream: frame the rest of the audio, run the whole chunks that makes,
    // then the frames after the last core that its right context does not cover.
    features_.flushAudio();
    if (auto result = processBufferedLocked()) {
        collected.insert(collected.end(), result->finalizedPredictions.begin(),
                         result->finalizedPredictions.end());
        numFramesProcessed_ += result->finalizedFrameCount;
        lastTentative = std::move(result->tentativePredictions);
    }
    // Passes whether any chunk has already run in this stream.
    if (auto tail = features_.takeTail(diarizerChunkIndex_ > 0)) {
        auto result = runTailLocked(*tail);
        collected.insert(collected.end(), result.confirmed.begin(), result.confirmed.end());
        numFramesProcessed_ += result.confirmedFrameCount();
        // The tail's predictions replace the last tentative ones, so those are emptied rather than
        // added twice.
        lastTentative.emplace();
    }
    // No chunk ran in this call, so this falls back to the tentative frames the timeline still
    // holds from earlier process() calls.
    if (!lastTentative) lastTentative = timeline_->tentativePredictions();
    collected.insert(collected.end(), lastTentative->begin(), lastTentative->end());
    numFramesProcessed_ += static_cast<std::int64_t>(lastTentative->size()) / speakers;

    std::optional<DiarizerTimelineUpdate> update;
    // With nothing collected there is no update, but the timeline is finalized either way.
    if (!collected.empty()) update = timeline_->addPredictions(std::move(collected), {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback) {
    const auto converted = resampled(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    return processCompleteLocked(converted ? std::span<const float>(*converted) : samples,
                                 keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback) {
    // Decoding and resampling happen before the lock is taken.
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(SortformerConfig::sampleRate))
            .resampleAudioFile(audioFile);
    std::lock_guard lock(lock_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion,
                                 progressCallback);
}

// Diarizes a whole buffer in one pass with the feature loader, then rebuilds the timeline from the
// result instead of adding chunk updates.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    // Absent: keep what an enrollment left, but nothing of a stream.
    const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers
                                              : features_.isEmpty() && diarizerChunkIndex_ == 0;
    // Not keeping also empties the model's cache and FIFO, so earlier enrollments no longer steer
    // the run.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    SortformerFeatureLoader loader(config_, samples);
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t sub = SortformerConfig::subsamplingFactor;
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::int64_t chunksDone = 0;
    while (auto chunk = loader.next()) {
        // Offsets are in mel frames. Left rounds to the nearest model frame, while right rounds up
        // so a partial frame of look-ahead counts whole; with a factor of 4, a right offset of 5
        // gives (5 + 3) / 4 = 2.
        auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength,
                                     (chunk->leftOffset + sub / 2) / sub,
                                     (chunk->rightOffset + sub - 1) / sub);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        ++chunksDone;
        if (progressCallback) {
            // Progress is estimated as chunks run times samples per chunk (chunkLen × subsampling
            // × mel stride), capped at the total because the last chunk may be short.
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.chunkLen() * sub *
                                                 SortformerConfig::melStride),
                             total, chunksDone);
        }
    }
    if (auto tail = loader.tail()) {
        // Frames after the last whole core: they replace its right context as the tentative
        // end of the recording.
        tentative = runChunkLocked(tail->chunkFeatures, tail->chunkLength,
                                   (tail->leftOffset + sub / 2) / sub, 0)
                        .confirmed;
        ++chunksDone;
        if (progressCallback) progressCallback(total, total, chunksDone);
    }
    // Counts probabilities, not frames; dividing by the speaker count gives frames.
    const auto values = static_cast<std::int64_t>(finalized.size() + tentative.size());
    // The count the timeline will hold as finalized: the tentative frames only when the run
    // finalizes them, else they stay for finalizeSession() or the next chunk to settle.
    numFramesProcessed_ =
        static_cast<std::int64_t>(finalizeOnCompletion ? values : finalized.size()) / speakers;
    if (config_.debugMode()) {
        std::printf(
            "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, "
            "totalFrames=%lld\n",
            static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(values),
            static_cast<long long>(values / speakers));
        std::fflush(stdout);
    }
    // The timeline is rebuilt in one step, keeping speakers only when the state was kept.
    timeline_->rebuild(std::move(finalized), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

// Always drops the state and the timeline speakers, so enrollments are lost; the models stay
// loaded.
void SortformerDiarizer::reset() {
    std::lock_guard lock(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

// Also releases the models, so later processing throws notInitialized until initialize runs again.
void SortformerDiarizer::cleanup() {
    std::lock_guard lock(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

}  // namespace sonaveil
