/*
 * Checks DiarizerTimelineConfig's defaults, constructors and second-to-frame conversions, and the
 * timeline's refusal of invalid settings and misaligned prediction arrays. It also checks how
 * frame counts, durations and probabilities are read from the timeline and from a chunk result.
 * Invalid input must raise without changing any state. Out-of-range reads give NaN from the
 * timeline but 0 from a chunk result.
 */
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "TimelineFixtures.hpp"

namespace sonaveil {
namespace {

using testing::column;
using testing::config;
using testing::filled;
using testing::frames;

TEST(DiarizerTimelineConfig, ConstructorsAndSecondsFields) {
    const auto& sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer.numSpeakers, 4);
    EXPECT_FLOAT_EQ(sortformer.frameDurationSeconds, 0.08f);
    EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.offsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.maxStoredFrames, std::nullopt);
    EXPECT_EQ(sortformer.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(sortformer.storeSegments);

    const auto three = DiarizerTimelineConfig::defaultConfig(3, 0.1f);
    EXPECT_EQ(three.numSpeakers, 3);
    EXPECT_FLOAT_EQ(three.frameDurationSeconds, 0.1f);
    EXPECT_EQ(three.onsetPadFrames + three.offsetPadFrames + three.minFramesOn + three.minFramesOff,
              0);

    // The arguments are, in order: speaker count and frame duration (both nullopt, giving 1 slot
    // and 0.08 s), onset and offset thresholds, onset and offset pads, minimum frames on and off,
    // activity type, maxStoredFrames and storeSegments.
    const DiarizerTimelineConfig full(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3, 4,
                                      DiarizerActivityType::logits, 50, false);
    EXPECT_EQ(full.numSpeakers, 1);  // not 4
    EXPECT_FLOAT_EQ(full.frameDurationSeconds, 0.08f);
    EXPECT_EQ(full.onsetPadFrames, 1);
    EXPECT_EQ(full.minFramesOff, 4);
    EXPECT_EQ(full.maxStoredFrames, 50);
    EXPECT_FALSE(full.storeSegments);

    // 0.2 s is 2.5 frames (up to 3), 0.12 s is 1.5 (up to 2), 0.03 s rounds to 0.
    auto seconds = DiarizerTimelineConfig::fromSeconds(
        std::nullopt, std::nullopt, 0.5f, 0.5f, 0.2f, 0.12f, 0.03f, 0.4f,
        DiarizerActivityType::sigmoids, std::nullopt, true);
    EXPECT_EQ(seconds.onsetPadFrames, 3);
    EXPECT_EQ(seconds.offsetPadFrames, 2);
    EXPECT_EQ(seconds.minFramesOn, 0);
    // 0.4 s over 0.08 s frames is exactly 5 frames.
    EXPECT_EQ(seconds.minFramesOff, 5);
    // Reading back multiplies the rounded frame count by the frame duration, so 3 × 0.08 gives
    // 0.24 s, not the 0.2 s passed in.
    EXPECT_FLOAT_EQ(seconds.onsetPadSeconds(), 0.24f);
    EXPECT_FLOAT_EQ(seconds.minDurationOff(), 0.4f);
    // The setters round the same way: 0.2 s gives 3 frames, 0.16 s gives 2, 0 gives 0, and 0.12 s
    // (1.5 frames) gives 2.
    seconds.setOffsetPadSeconds(0.2f);
    seconds.setMinDurationOn(0.16f);
    seconds.setOnsetPadSeconds(0.0f);
    seconds.setMinDurationOff(0.12f);
    EXPECT_EQ(seconds.offsetPadFrames, 3);
    EXPECT_EQ(seconds.minFramesOn, 2);
    EXPECT_EQ(seconds.onsetPadFrames, 0);
    EXPECT_EQ(seconds.minFramesOff, 2);
    EXPECT_FLOAT_EQ(seconds.offsetPadSeconds(), 0.24f);
    EXPECT_FLOAT_EQ(seconds.minDurationOn(), 0.16f);
    // NaN has no frame count and is refused.
    EXPECT_THROW(seconds.setMinDurationOn(std::nanf("")), std::invalid_argument);
    // 1e30 s over 0.08 s frames is about 1.25e31 frames, beyond 64-bit range, so fromSeconds
    // refuses it.
    EXPECT_THROW(
        DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, 1e30f, 0, 0, 0,
                                            DiarizerActivityType::sigmoids, std::nullopt, true),
        std::invalid_argument);
}

TEST(DiarizerTimeline, RefusesSettingsItCannotWorkWith) {
    // Each entry breaks one field of an otherwise valid four-slot config, and construction must
    // throw invalid_argument for every one.
    const std::pair<const char*, std::function<void(DiarizerTimelineConfig&)>> bad[] = {
        {"no slots", [](auto& c) { c.numSpeakers = 0; }},
        {"negative slots", [](auto& c) { c.numSpeakers = -2; }},
        {"negative onset pad", [](auto& c) { c.onsetPadFrames = -1; }},
        {"negative offset pad", [](auto& c) { c.offsetPadFrames = -1; }},
        {"negative minFramesOn", [](auto& c) { c.minFramesOn = -1; }},
        {"negative minFramesOff", [](auto& c) { c.minFramesOff = -1; }},
        {"negative maxStoredFrames", [](auto& c) { c.maxStoredFrames = -1; }},
        {"padding beyond 64-bit arithmetic",
         [](auto& c) { c.offsetPadFrames = std::numeric_limits<std::int64_t>::max(); }},
    };
    for (const auto& [name, change] : bad) {
        auto c = config(4);
        change(c);
        EXPECT_THROW(DiarizerTimeline{c}, std::invalid_argument) << name;
    }
    EXPECT_NO_THROW(DiarizerTimeline{config(1)});
}

TEST(DiarizerTimeline, MisalignedArraysAreRefusedWithNothingChanged) {
    DiarizerTimeline timeline(config(4));
    // Three finalized and two tentative frames of 0.9 on four slots, so slot 0 has speech and five
    // frames exist.
    timeline.addPredictions(filled(3, 4, 0.9f), filled(2, 4, 0.9f));
    const auto before = timeline.takeSnapshot();

    // Each case is a chunk to add, paired with the expected error kind and exact message.
    struct Case {
        std::vector<float> finalized, tentative;
        std::int64_t finalizedFrames;
        DiarizerTimelineError::Kind kind;
        const char* text;
    } cases[] = {
        {std::vector<float>(10, 0.2f),
         {},
         2,
         DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        // The tentative array is only looked at once the finalized one passes.
        {std::vector<float>(10, 0.2f), std::vector<float>(3, 0.2f), 2,
         DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {std::vector<float>(8, 0.2f), std::vector<float>(3, 0.2f), 2,
         DiarizerTimelineError::Kind::misalignedTentativePredictions,
         "The number of tentative predictions (3) isn't a multiple of the speaker count (4)."},
        {std::vector<float>(8, 0.2f),
         {},
         3,
         DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount,
         "The number of finalized predictions (8) doesn't match the chunk's finalized frame count "
         "(3) times the speaker count (4)."},
        {std::vector<float>(8, 0.2f),
         {},
         -2,
         DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount,
         "The number of finalized predictions (8) doesn't match the chunk's finalized frame count "
         "(-2) times the speaker count (4)."},
    };
    for (const auto& c : cases) {
        try {
            // The chunk claims start frame 3 and a tentative count of 0. The errors expected here
            // come only from the array sizes and the finalized frame count.
            timeline.addChunk(
                DiarizerChunkResult(3, c.finalized, c.finalizedFrames, c.tentative, 0));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const DiarizerTimelineError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.numSpeakers(), 4);
        }
        // Every rejected chunk must leave predictions, frame count, scratches and slot 0's
        // tentative segments as they were.
        const auto after = timeline.takeSnapshot();
        EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions) << c.text;
        EXPECT_EQ(after.tentativePredictions, before.tentativePredictions) << c.text;
        EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames) << c.text;
        EXPECT_EQ(after.scratches, before.scratches) << c.text;
        EXPECT_EQ(after.speakers.at(0).tentativeSegments, before.speakers.at(0).tentativeSegments);
    }
    // The other entry points check alignment the same way: 5, 6 and 7 values are not multiples of
    // 4.
    EXPECT_THROW(timeline.addPredictions(std::vector<float>(5, 0.1f), {}), DiarizerTimelineError);
    EXPECT_THROW(timeline.rebuild({}, std::vector<float>(6, 0.1f), false, true),
                 DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(7, 0.1f), config(4), true),
                 DiarizerTimelineError);
    // The timeline still holds the original 3 + 2 frames after every refusal.
    EXPECT_EQ(timeline.numFrames(), 5);
    EXPECT_TRUE(timeline.hasSegments());
}

TEST(DiarizerTimeline, FramesDurationsAndChunkReads) {
    DiarizerTimeline timeline(config(2));
    EXPECT_EQ(timeline.speakerCapacity(), 2);
    EXPECT_EQ(timeline.numFrames(), 0);
    // Two slots, with three finalized and two tentative frames; values are stored frame by frame
    // with slot 0 first.
    const auto update = timeline.addPredictions(frames({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}),
                                                frames({{0.7f, 0.8f}, {0.9f, 0.95f}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);
    EXPECT_EQ(timeline.numFrames(), 5);
    // 3 × 0.08 gives 0.24 s, 2 × 0.08 gives 0.16 s and 5 × 0.08 gives 0.4 s.
    EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 0.24f);
    EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 0.16f);
    EXPECT_FLOAT_EQ(timeline.duration(), 0.4f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 3)));  // not finalized yet
    // Timeline reads take the slot, then the absolute frame. Frame 3 is the first tentative frame,
    // and its slot-0 value is 0.7.
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 3), 0.7f);
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(1, 4), 0.95f);
    EXPECT_FLOAT_EQ(timeline.probability(1, 2), 0.6f);
    // There is no slot 2 here. Likewise a negative slot is invalid and frame 2 is not tentative,
    // so each of these reads gives NaN.
    EXPECT_TRUE(std::isnan(timeline.probability(2, 1)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(-1, 3)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 2)));

    const auto& chunk = update.chunkResult;
    EXPECT_EQ(chunk.startFrame, 0);
    EXPECT_EQ(chunk.finalizedFrameCount, 3);
    EXPECT_EQ(chunk.tentativeFrameCount, 2);
    // The chunk's tentative frames begin right after its 3 finalized frames.
    EXPECT_EQ(chunk.tentativeStartFrame(), 3);
    // Chunk reads take the slot, the chunk-relative frame and the speaker count. Slot 1 of frame 1
    // is at index 1×2+1 = 3, which holds 0.4.
    EXPECT_FLOAT_EQ(chunk.probability(1, 1, 2), 0.4f);
    // Slot 0 of tentative frame 1 is at index 2 of the tentative array, which holds 0.9.
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(0, 1, 2), 0.9f);
    // An out-of-range slot or frame gives 0 from a chunk, not NaN.
    EXPECT_EQ(chunk.probability(2, 1, 2), 0.0f);
    EXPECT_EQ(chunk.probability(-1, 1, 2), 0.0f);
    EXPECT_EQ(chunk.probability(0, 3, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(0, -1, 2), 0.0f);
    // Counts that claim more than the array holds never read past it.
    const std::int64_t claimed = std::int64_t{1} << 40;
    const DiarizerChunkResult lying(0, {0.5f}, claimed, {0.5f}, claimed);
    EXPECT_EQ(lying.probability(0, 0, 1), 0.5f);
    // Frame 2^39 lies within the claimed count but far past the single stored value, so the read
    // returns 0.
    EXPECT_EQ(lying.probability(0, claimed / 2, 1), 0.0f);
    EXPECT_EQ(lying.tentativeProbability(0, claimed - 1, 1), 0.0f);

    // The second update starts where the cursor stands.
    const auto next = timeline.addPredictions(frames({{0.1f, 0.1f}}), {});
    EXPECT_EQ(next.chunkResult.startFrame, 3);
    // The new chunk had no tentative frames, so the old tentative tier is gone.
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
}

TEST(DiarizerTimeline, FinalizeMakesTheTentativeTierFinal) {
    DiarizerTimeline timeline(config(1));
    // Frames 0 to 4 hold 0.1, 0.9, 0.9, 0.2 and 0.9. The runs at frames 1–2 and at frame 4 both
    // reach into tentative frames, so they are held as two tentative segments.
    timeline.addPredictions(column({0.1f, 0.9f}), column({0.9f, 0.2f, 0.9f}));
    ASSERT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 2u);
    // finalize appends the tentative predictions to the finalized ones and moves both segments
    // into the finalized list.
    timeline.finalize();
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.finalizedPredictions(), column({0.1f, 0.9f, 0.9f, 0.2f, 0.9f}));
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    const auto finalized = speaker->finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_EQ(finalized[0], DiarizerSegment(0, 1, 3, false, 0.08f, 0));
    EXPECT_EQ(finalized[1], DiarizerSegment(0, 4, 5, false, 0.08f, 0));
    EXPECT_FALSE(finalized[1].isFinalized);  // moved as they were
}

}  // namespace
}  // namespace sonaveil
