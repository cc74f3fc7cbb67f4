#pragma once
// The streaming speaker diarizer built on the Sortformer model. Audio (any rate, converted to
// 16 kHz) becomes log-mel chunks; each chunk runs through the model with the queue and speaker
// cache of the streaming state, whose update splits the chunk's predictions into confirmed
// frames (finalized in the timeline) and the right-context frames (tentative).
//
// Every public operation holds the diarizer's mutex for its whole duration; resampling, file
// reading and model loading run before it is taken. Lock order: the diarizer, then the
// timeline, then one speaker. The timeline object stays the same for the diarizer's life and
// can be read from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"
#include "sonaveil/diarization/sortformer/SortformerFeatureStream.hpp"
#include "sonaveil/diarization/sortformer/SortformerModels.hpp"
#include "sonaveil/diarization/sortformer/SortformerStateUpdater.hpp"
#include "sonaveil/diarization/sortformer/SortformerStreamingState.hpp"
#include "sonaveil/diarization/timeline/Diarizer.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class SortformerDiarizer final : public Diarizer {
  public:
    // The timeline gets the configuration's four slots and every other setting of
    // timelineConfig. A configuration with a non-positive chunk, queue or cache length, a
    // negative context or a predScoreThreshold outside [0, 1] throws
    // SortformerError::configurationError.
    explicit SortformerDiarizer(
        const SortformerConfig& config = SortformerConfig::defaultConfig(),
        const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads the model file (see SortformerModels::load) and installs it; a failure changes
    // nothing.
    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override {
        return SortformerConfig::sampleRate;
    }
    std::optional<double> modelFrameHz() const override { return config_.modelFrameHz(); }
    std::optional<std::int64_t> numSpeakers() const override {
        return SortformerConfig::numSpeakers;
    }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    // Samples already at 16 kHz.
    void addAudio(std::span<const float> samples);
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // The progress callback receives (samples covered, total samples, chunks done) after each
    // chunk, with the diarizer's lock held.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    const SortformerConfig& config() const noexcept { return config_; }
    // A copy taken under the lock.
    SortformerStreamingState state() const;

  private:
    // The samples at 16 kHz: absent when they can be used as they are.
    std::optional<std::vector<float>> resampled(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) const;
    void resetBuffersLocked(bool keepingSpeakers);
    void addAudioLocked(std::span<const float> samples);
    // Runs every whole chunk buffered; the combined result, not yet given to the timeline.
    std::optional<DiarizerChunkResult> processBufferedLocked();
    // Runs one chunk through the model and the state update.
    StreamingUpdateResult runChunkLocked(const std::vector<float>& features, std::int64_t melLength,
                                         std::int64_t leftContext, std::int64_t rightContext);
    // Runs the last, partial chunk of a stream (no right context).
    StreamingUpdateResult runTailLocked(const SortformerFeatureStream::Chunk& tail);
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(
        std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
        bool finalizeOnCompletion, const ProgressCallback& progressCallback);

    mutable std::mutex lock_;
    const std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    SortformerFeatureStream features_;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonaveil
