/*
 * Checks the shared behaviour of the Diarizer interface through ThresholdDiarizer, a one-slot
 * implementation with its own timeline. It turns each buffered sample into one prediction frame,
 * 0.9 above 0.5 and 0.1 otherwise. The base process overload that takes samples is expected to
 * call addAudio and then process, in that order. processComplete must report progress and return
 * the same timeline the diarizer exposes.
 */
#include "sonaveil/diarization/timeline/Diarizer.hpp"

#include <gtest/gtest.h>

#include "TimelineFixtures.hpp"

namespace sonaveil {
namespace {

// A diarizer whose "model" marks a frame as speech for every sample above 0.5: enough to drive
// the interface's shared behaviour against a real timeline.
class ThresholdDiarizer : public Diarizer {
  public:
    using Diarizer::process;
    bool isAvailable() const override { return true; }
    // Holds the timeline's lock while reading the finalized cursor.
    std::int64_t numFramesProcessed() const override {
        std::lock_guard guard(timeline_->lock());
        return timeline_->finalizedCursorFrameLocked();
    }
    std::optional<std::int64_t> targetSampleRate() const override { return 16000; }
    std::optional<double> modelFrameHz() const override { return 12.5; }
    std::optional<std::int64_t> numSpeakers() const override { return 1; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    // Records the call and the rate, and buffers samples until process runs.
    void addAudio(std::span<const float> samples, std::optional<double> rate) override {
        calls.push_back("addAudio");
        lastRate = rate;
        buffered.insert(buffered.end(), samples.begin(), samples.end());
    }
    // With nothing buffered there is no update. Otherwise every sample becomes one finalized
    // frame, and the buffer is emptied so the next call doesn't add the same samples again.
    std::optional<DiarizerTimelineUpdate> process() override {
        calls.push_back("process");
        if (buffered.empty()) return std::nullopt;
        std::vector<float> predictions;
        for (float s : buffered) predictions.push_back(s > 0.5f ? 0.9f : 0.1f);
        buffered.clear();
        return timeline_->addPredictions(std::move(predictions), {});
    }
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> rate,
                                                      std::optional<bool> keeping, bool finalize,
                                                      ProgressCallback progress) override {
        // Starts from an empty timeline, keeping speakers only if asked, so repeated calls don't
        // pile up frames. It then runs the sample overload of process, reports one step of
        // progress, and makes the tentative tier final if requested.
        timeline_->reset(keeping.value_or(false));
        process(samples, rate);
        if (progress) progress(1, 1, 1);
        if (finalize) timeline_->finalize();
        return timeline_;
    }
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path&,
                                                      std::optional<bool>, bool,
                                                      ProgressCallback) override {
        return timeline_;
    }
    void reset() override {
        buffered.clear();
        timeline_->reset(false);
    }
    void cleanup() override { reset(); }
    // Ignores the audio and places a speaker with the given name in the lowest free slot.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                   std::optional<std::string> name, bool) override {
        return timeline_->upsertSpeaker(std::move(name), std::nullopt);
    }
    // Processes whatever is still buffered before making the tentative tier final.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override {
        auto update = process();
        timeline_->finalize();
        return update;
    }

    // The call names in order, the last rate passed and the unprocessed samples, all read by the
    // test.
    std::vector<std::string> calls;
    std::optional<double> lastRate;
    std::vector<float> buffered;

  private:
    std::shared_ptr<DiarizerTimeline> timeline_ =
        std::make_shared<DiarizerTimeline>(testing::config(1));
};

TEST(Diarizer, ProcessingSamplesAddsThemThenProcesses) {
    ThresholdDiarizer concrete;
    Diarizer& diarizer = concrete;
    const std::vector<float> samples = {0.0f, 0.9f, 0.9f, 0.0f, 0.0f};
    // The rate 44100 is passed to addAudio unchanged. The samples become frames of 0.1, 0.9, 0.9,
    // 0.1 and 0.1.
    const auto update = diarizer.process(samples, 44100.0);
    EXPECT_EQ(concrete.calls, (std::vector<std::string>{"addAudio", "process"}));
    EXPECT_EQ(concrete.lastRate, 44100.0);
    ASSERT_TRUE(update);
    ASSERT_EQ(update->finalizedSegments.size(), 1u);
    // Frames 1 and 2 speak, giving one finalized segment from 1 to 3.
    EXPECT_EQ(update->finalizedSegments[0], DiarizerSegment(0, 1, 3, true, 0.08f, 0));
    EXPECT_EQ(diarizer.numFramesProcessed(), 5);
    // No samples leave the buffer empty, so there is no update.
    EXPECT_FALSE(diarizer.process({}, std::nullopt));

    int progressCalls = 0;
    // processComplete resets first, so the timeline ends with the same 5 frames rather than 10.
    const auto timeline = diarizer.processComplete(
        samples, std::nullopt, std::nullopt, true,
        [&](std::int64_t, std::int64_t, std::int64_t) { ++progressCalls; });
    EXPECT_EQ(timeline, diarizer.timeline());
    EXPECT_EQ(progressCalls, 1);
    EXPECT_EQ(timeline->numFrames(), 5);
}

}  // namespace
}  // namespace sonaveil
