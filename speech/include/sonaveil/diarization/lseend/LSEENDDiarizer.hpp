#pragma once
// The streaming diarizer built on the LS-EEND model. Audio goes into its session (the feature
// provider); each processing call runs the model over every whole chunk the session can form
// and hands all resulting frames to the timeline as finalized. The model's look-ahead shows
// as warm-up frames dropped at the start of a stream.
//
// No lock of its own: operations are to be called one at a time. The model, the session and
// the timeline protect themselves; the timeline can be read, and replaced, from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "sonaveil/diarization/lseend/LSEENDFeatureProvider.hpp"
#include "sonaveil/diarization/lseend/LSEENDModel.hpp"
#include "sonaveil/diarization/timeline/Diarizer.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class LSEENDDiarizer final : public Diarizer {
  public:
    // One slot of 0.1 s, thresholds 0.5, no padding, minima or trimming, segments stored;
    // installing a model replaces the slots and the frame duration by the model's.
    static DiarizerTimelineConfig defaultTimelineConfig();

    // Without a model: nothing can be processed until initialize().
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads (downloading when needed) a variant from the default models folder, on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Installs a model with a new session and a new empty timeline; on error nothing changes.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
                    const DownloadUtils::ProgressHandler& progressHandler = {});

    bool isAvailable() const override { return model_ != nullptr; }
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override {
        std::lock_guard lock(timelineMutex_);
        return timeline_;
    }
    // Safe while other threads read timeline().
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    using Diarizer::process;
    std::optional<DiarizerTimelineUpdate> process() override;
    // The progress callback receives (samples processed, samples ready when processing
    // began, chunks processed) after each chunk.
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
    // Releases model and session; the timeline keeps its content.
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    const std::shared_ptr<LSEENDModel>& model() const noexcept { return model_; }
    const std::shared_ptr<LSEENDFeatureProvider>& session() const noexcept { return session_; }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }
    std::int64_t framesFedToModel() const noexcept { return framesFedToModel_; }
    bool isFinalized() const noexcept { return finalized_; }

  private:
    // Runs the model over every window the session can give and adds the frames to the
    // timeline in one piece. With countWarmup the diarizer's own frame count decides the
    // warm-up frames, else the session's mask does.
    std::optional<DiarizerTimelineUpdate> processStep(bool countWarmup,
                                                      const ProgressCallback& progress);
    void resetTimeline(bool keepingSpeakers);
    void beginWholeRun(std::optional<bool> keepingEnrolledSpeakers);
    std::shared_ptr<DiarizerTimeline> endWholeRun(bool finalizeOnCompletion,
                                                  const ProgressCallback& progress);

    std::shared_ptr<LSEENDModel> model_;
    std::shared_ptr<LSEENDFeatureProvider> session_;
    // Where each processing step saves the session before it runs, reused from step to step.
    std::optional<LSEENDFeatureProvider::Snapshot> stepCheckpoint_;
    // Read by any thread while the diarizer swaps it. A plain lock rather than
    // std::atomic<std::shared_ptr>: GCC 12's version releases its internal lock with a relaxed
    // store after a read, so a reader's access and the next writer's are not ordered.
    void storeTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
        std::lock_guard lock(timelineMutex_);
        timeline_.swap(timeline);
    }
    mutable std::mutex timelineMutex_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonaveil
