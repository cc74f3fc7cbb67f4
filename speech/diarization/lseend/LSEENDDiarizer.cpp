/*
 * Drives streaming speaker diarization. Audio goes into an LSEENDFeatureProvider session, which
 * turns it into mel windows, and each window is run through the LSEENDModel. The per-frame speaker
 * probabilities are then appended to a shared DiarizerTimeline. initialize must run, directly or
 * through a model-taking constructor, before addAudio or process, which otherwise throw
 * notInitialized. processStep checkpoints the session before each batch, so a failing prediction
 * leaves the queues, the model state and the warm-up frame count untouched. Whole-input runs go
 * beginWholeRun, then audio, then endWholeRun; finalizeSession flushes trailing audio with silence
 * and seals the timeline once.
 */
#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"

#include <algorithm>
#include <mutex>

#include "sonaveil/diarization/lseend/LSEENDError.hpp"

namespace sonaveil {

// Used when no config is given. initialize later replaces its frame duration and speaker count
// with the loaded model's values, so only the other settings from here reach the timeline.
DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() {
    return DiarizerTimelineConfig(1, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
                                  std::nullopt, true);
}

// Gives the diarizer a timeline straight away, so timeline queries work before a model is set;
// session_ and model_ stay empty until initialize.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : defaultTimelineConfig()) {
    storeTimeline(std::make_shared<DiarizerTimeline>(timelineConfig_));
}

// Delegates to the config constructor first so the timeline config exists; initialize then
// overrides its frame duration and speaker count from the model's metadata.
LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    initialize(std::move(model));
}

// Loads the model with no cache directory and CPU-only compute; use another constructor plus
// initialize to choose those.
LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant,
                               ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      platform::ml::ComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

// Everything new is built before any member is assigned. If the feature provider refuses the
// metadata (its constructor validates it), the diarizer keeps its previous model, session and
// timeline. On success the old step checkpoint is dropped because it was taken from the old
// session, and the warm-up count restarts at zero.
void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model->metadata();
    auto session = std::make_shared<LSEENDFeatureProvider>(m);
    DiarizerTimelineConfig config = timelineConfig_;
    // Timeline frames must match the model's frame rate and speaker slots, whatever the caller's
    // config said.
    config.frameDurationSeconds = m.frameDurationSeconds;
    config.numSpeakers = m.maxSpeakers;
    auto timeline = std::make_shared<DiarizerTimeline>(config);

    model_ = std::move(model);
    session_ = std::move(session);
    stepCheckpoint_.reset();
    timelineConfig_ = config;
    storeTimeline(std::move(timeline));
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::ComputeUnits computeUnits,
                                const DownloadUtils::ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits,
                                                progressHandler));
}

// Reports the timeline's finalized cursor, not framesFedToModel_, so frames that are predicted but
// not yet finalized are not counted.
std::int64_t LSEENDDiarizer::numFramesProcessed() const {
    const auto timeline = this->timeline();
    std::lock_guard lock(timeline->lock());
    return timeline->finalizedCursorFrameLocked();
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    if (!model_) return std::nullopt;
    return model_->metadata().sampleRate;
}

// For example, frameDurationSeconds 0.1 gives 10 Hz.
std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    if (!model_) return std::nullopt;
    return 1.0 / static_cast<double>(model_->metadata().frameDurationSeconds);
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    if (!model_) return std::nullopt;
    return model_->metadata().maxSpeakers;
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    if (!timeline) throw std::invalid_argument("LSEENDDiarizer needs a timeline");
    storeTimeline(std::move(timeline));
}

void LSEENDDiarizer::addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate) {
    // Empty input returns before the initialization check, so it is a no-op even without a model.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    // Eager preprocessing turns whole audio windows into mel frames right away.
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return processStep(true, {}); }

// Runs every mel window the session can emit in one batch and hands all the probabilities to the
// timeline in one addPredictions call. Returns nullopt when neither queue holds a chunk, or when
// the pending audio was too short to yield a window. With countWarmup, each chunk's warm-up count
// comes from framesFedToModel_: with convDelay 8 and chunkSize 5, the chunks get 5, 3, then 0
// warm-up frames.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processStep(
    bool countWarmup, const ProgressCallback& progress) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model_->metadata();
    // Audio samples behind one chunk of model frames: chunkSize frames, times subsampling mel
    // frames each, times hopLength samples.
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;

    std::int64_t ready = 0;
    bool hasWork = false;
    {
        std::lock_guard lock(session_->lock());
        ready = session_->melQueueLocked().readyChunks();
        hasWork = session_->melQueueLocked().hasChunk() || session_->audioQueueLocked().hasChunk();
    }
    if (!hasWork) return std::nullopt;
    // The progress total counts only the mel windows that were ready before the loop.
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> probabilities;
    // Each chunk yields chunkSize rows of maxSpeakers probabilities.
    probabilities.reserve(static_cast<std::size_t>(ready * m.chunkSize * m.maxSpeakers));

    // A step that fails leaves the stream as it was: its windows stay in the session and the
    // model state is not advanced, so later frames keep their place on the timeline.
    if (stepCheckpoint_) {
        // Reuses the existing checkpoint's buffers instead of allocating a fresh snapshot every
        // step.
        session_->takeSnapshot(*stepCheckpoint_);
    } else {
        stepCheckpoint_ = session_->takeSnapshot();
    }
    const std::int64_t framesBefore = framesFedToModel_;
    // Holding one reference keeps this timeline alive for the call even if setTimeline swaps in
    // another.
    const auto timeline = this->timeline();
    try {
        std::int64_t chunks = 0;
        // emitNextChunk hands back the same input object each time, refilled with the next window.
        for (auto input = session_->emitNextChunk(); input; input = session_->emitNextChunk()) {
            if (countWarmup) {
                input->warmupFrames = std::max<std::int64_t>(
                    0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
                // Counted only with countWarmup, so enrollment clips (run with false) do not age
                // the stream's warm-up; without it, the input keeps the warm-up count that
                // emitNextChunk derived from the decoder mask.
                framesFedToModel_ += m.chunkSize;
            }
            const std::vector<float> rows = model_->predict(*input);
            probabilities.insert(probabilities.end(), rows.begin(), rows.end());
            ++chunks;
            if (progress) progress(chunks * samplesPerChunk, total, chunks);
        }
        if (probabilities.empty()) return std::nullopt;
        return timeline->addPredictions(std::move(probabilities), {});
    } catch (...) {
        // The checkpoint's tensors become the live state.
        session_->rollback(std::move(*stepCheckpoint_), false);
        // The checkpoint was moved from, so it is dropped; the next step allocates a new one.
        stepCheckpoint_.reset();
        framesFedToModel_ = framesBefore;
        throw;
    }
}

void LSEENDDiarizer::resetTimeline(bool keepingSpeakers) {
    const auto timeline = this->timeline();
    std::lock_guard lock(timeline->lock());
    timeline->resetLocked(keepingSpeakers);
}

// Starts a whole-input run from a clean session and warm-up count. An explicit
// keepingEnrolledSpeakers wins; otherwise speakers are kept only when the timeline has no segments
// yet.
void LSEENDDiarizer::beginWholeRun(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // Right after an enrollment the timeline has speakers but no segments: keep them.
    const bool keep =
        keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !timeline()->hasSegments();
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    resetTimeline(keep);
}

// Uses session_ unchecked, so beginWholeRun must have run first. Without finalizeOnCompletion no
// silence is added, so audio shorter than a whole window stays queued and the timeline stays open.
// With it, silence pushes the context and delayed frames out before the timeline is finalized.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::endWholeRun(bool finalizeOnCompletion,
                                                              const ProgressCallback& progress) {
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    processStep(true, progress);
    if (finalizeOnCompletion) {
        const auto timeline = this->timeline();
        {
            std::lock_guard lock(timeline->lock());
            timeline->finalizeLocked();
        }
        finalized_ = true;
    }
    return timeline();
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback) {
    beginWholeRun(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    return endWholeRun(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback) {
    beginWholeRun(keepingEnrolledSpeakers);
    // The session decodes and resamples the file to the model rate; the rest matches the sample
    // overload.
    session_->enqueueAudioFile(audioFile);
    return endWholeRun(finalizeOnCompletion, progressCallback);
}

// Keeps the model but clears the session, the warm-up count and all timeline speakers, so the same
// setup can take a new stream.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    resetTimeline(false);
}

// Unlike reset, drops the model and session, so later calls throw notInitialized; the timeline is
// left as it is.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    stepCheckpoint_.reset();
}

// After one finalization, later calls return nullopt without touching the session, until reset,
// beginWholeRun or initialize clears finalized_. Silence is appended so the right context and the
// model's delayed frames come out before the timeline is sealed.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = processStep(true, {});
    const auto timeline = this->timeline();
    {
        std::lock_guard lock(timeline->lock());
        timeline->finalizeLocked();
    }
    finalized_ = true;
    return update;
}

}  // namespace sonaveil
