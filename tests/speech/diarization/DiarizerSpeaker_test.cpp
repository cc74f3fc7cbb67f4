/*
 * Tests the frame-based segment type, the per-speaker store of finalized and tentative segments,
 * and the helper that turns one activity value into its contribution. A segment holds a slot,
 * start and end frames, a frame duration, a finalized flag and an activity, and its times in
 * seconds are frames times that duration. A speaker keeps two lists, finalized and tentative; its
 * counts, durations, pops, snapshots and rollbacks act on them under a lock that popLastIf must
 * release even when its predicate throws.
 */
#include "sonaveil/diarization/timeline/DiarizerSpeaker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>

#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"

namespace sonaveil {
namespace {

// Builds a segment on 0.08 s frames with activity 0.5. Comparisons against seg hold whatever the
// flag and activity, because equality ignores both.
DiarizerSegment seg(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized = true,
                    float activity = 0.5f) {
    return DiarizerSegment(slot, start, end, finalized, 0.08f, activity);
}

// Equality and ordering look only at start, end and slot: a and b differ in id, finalized flag,
// frame duration and activity and still compare equal.
TEST(DiarizerSegment, EqualityAndOrderingIgnoreIdentityAndActivity) {
    const DiarizerSegment a(1, 10, 20, true, 0.08f, 0.2f);
    const DiarizerSegment b(1, 10, 20, false, 0.1f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a <= b && b <= a);

    EXPECT_LT(seg(3, 5, 30), seg(0, 6, 7));  // earlier start first
    EXPECT_LT(seg(3, 5, 8), seg(0, 5, 9));   // then earlier end
    EXPECT_LT(seg(0, 5, 8), seg(1, 5, 8));   // then lower slot
    EXPECT_NE(seg(0, 5, 8), seg(1, 5, 8));
}

TEST(DiarizerSegment, DerivedValuesOverlapAndAbsorb) {
    const DiarizerSegment s(2, 5, 30, true, 0.08f, 0.5f);
    // Frames 5 and 30 on 0.08 s frames give 0.4 s and 2.4 s, and the 25 frames between them last
    // 2.0 s.
    EXPECT_FLOAT_EQ(s.startTime(), 0.4f);
    EXPECT_FLOAT_EQ(s.endTime(), 2.4f);
    EXPECT_FLOAT_EQ(s.duration(), 2.0f);
    EXPECT_EQ(s.length(), 25);
    EXPECT_EQ(s.speakerLabel(), "Speaker 2");
    EXPECT_EQ(seg(0, 0, 1).speakerLabel(), "Speaker 0");

    // One segment ending on the frame where the other starts counts as overlap, in either order; a
    // one-frame gap does not.
    EXPECT_TRUE(seg(0, 0, 5).overlaps(seg(0, 5, 9)));  // touching counts
    EXPECT_TRUE(seg(0, 5, 9).overlaps(seg(0, 0, 5)));
    EXPECT_FALSE(seg(0, 0, 5).overlaps(seg(0, 6, 9)));

    DiarizerSegment a(1, 10, 20, false, 0.08f, 0.6f);
    const Uuid id = a.id();
    // Absorbing widens to the union 10..25 and sets activity to 0.75, the mean of 0.6 and 0.9 over
    // two 10-frame segments. Slot, finalized flag and id stay those of the receiving segment.
    a.absorb(DiarizerSegment(3, 15, 25, true, 0.08f, 0.9f));
    EXPECT_EQ(a.startFrame, 10);
    EXPECT_EQ(a.endFrame, 25);
    EXPECT_FLOAT_EQ(a.activity, 0.75f);
    EXPECT_EQ(a.speakerIndex, 1);
    EXPECT_FALSE(a.isFinalized);
    EXPECT_EQ(a.id(), id);

    DiarizerSegment empty(0, 4, 4, true, 0.08f, 0.7f);
    empty.absorb(DiarizerSegment(0, 4, 4, true, 0.08f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);

    DiarizerSegment grown = seg(0, 10, 20);
    // Extending only widens: an end of 15 and a start of 12 lie inside 10..20 and change nothing.
    grown.extendEnd(15);
    grown.extendStart(12);
    EXPECT_EQ(grown, seg(0, 10, 20));
    grown.extendEnd(22);
    grown.extendStart(8);
    EXPECT_EQ(grown, seg(0, 8, 22));
}

// Rounds to the nearest frame with halves away from zero. For example, 0.2/0.08 = 2.5 becomes 3,
// 0.12/0.08 = 1.5 becomes 2, -0.2/0.08 = -2.5 becomes -3, and 0.49 s on 1 s frames becomes 0.
TEST(DiarizerSegment, SecondsBecomeTheNearestFrameHalvesAwayFromZero) {
    struct Case {
        float seconds;
        float frame;
        std::int64_t frames;
    } cases[] = {
        {0.2f, 0.08f, 3},  {0.4f, 0.08f, 5},  {0.12f, 0.08f, 2},
        {0.03f, 0.08f, 0}, {0.0f, 0.08f, 0},  {-0.2f, 0.08f, -3},
        {0.5f, 1.0f, 1},   {-0.5f, 1.0f, -1}, {0.49f, 1.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diarizerFramesFromSeconds(c.seconds, c.frame), c.frames)
            << c.seconds << " s on " << c.frame;
    }
    // fromTimes converts both ends the same way, so 0.2 s and 0.4 s become frames 3 and 5.
    const auto segment = DiarizerSegment::fromTimes(1, 0.2f, 0.4f, true, 0.08f, 0.5f);
    EXPECT_EQ(segment.startFrame, 3);
    EXPECT_EQ(segment.endFrame, 5);

    const float inf = std::numeric_limits<float>::infinity();
    // Refused inputs are NaN or infinite seconds, a zero frame duration, and quotients beyond the
    // int64 range, such as 9.3e18 frames of 1 s.
    const std::pair<float, float> refused[] = {
        {std::nanf(""), 0.08f}, {inf, 0.08f},    {-inf, 0.08f},   {1.0f, 0.0f},
        {1e30f, 0.08f},         {-1e30f, 0.08f}, {9.3e18f, 1.0f},
    };
    for (const auto& [seconds, frame] : refused) {
        EXPECT_THROW(diarizerFramesFromSeconds(seconds, frame), std::invalid_argument)
            << seconds << " s on " << frame;
    }
    EXPECT_THROW(DiarizerSegment::fromTimes(0, 0.0f, inf, true, 0.08f, 0), std::invalid_argument);
}

TEST(DiarizerSpeaker, DescriptionCountsAndDurations) {
    DiarizerSpeaker speaker(Uuid(), 2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.rename("Alice");
    EXPECT_EQ(speaker.description(), "Alice");
    EXPECT_EQ(speaker.name(), "Alice");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.reassign(3);
    EXPECT_EQ(speaker.index(), 3);

    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_FALSE(speaker.lastSegment());
    // append files a segment by its own flag, while appendTentative ignores the flag. Finalized
    // 0..10 and 30..35 make 15 frames; tentative 12..15 and 20..25 make 8.
    speaker.append(seg(3, 0, 10, true));
    speaker.append(seg(3, 12, 15, false));
    speaker.appendTentative(seg(3, 20, 25, true));  // flag ignored
    speaker.append(DiarizerSegment(3, 30, 35, true, 0.1f, 0.5f));
    EXPECT_TRUE(speaker.hasSegments());
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2u);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 2u);
    EXPECT_EQ(speaker.segmentCount(), 4u);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 15);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 8);
    EXPECT_EQ(speaker.numSpeechFrames(), 23);
    // Each segment counts with its own frame duration.
    EXPECT_NEAR(speaker.finalizedSpeechDuration(), 10 * 0.08f + 5 * 0.1f, 1e-6);
    EXPECT_NEAR(speaker.tentativeSpeechDuration(), 8 * 0.08f, 1e-6);
    EXPECT_NEAR(speaker.speechDuration(), 18 * 0.08f + 5 * 0.1f, 1e-6);
    // The last segment is the last tentative one, 20..25, although finalized 30..35 was appended
    // later.
    EXPECT_EQ(*speaker.lastSegment(), seg(3, 20, 25));
}

// popLast with no argument takes the last tentative segment when there is one, else the last
// finalized. popLast(false) and popLast(true) pick the list, and a pop from an empty list yields
// nothing.
TEST(DiarizerSpeaker, PopOrderFinalizeAndSnapshots) {
    DiarizerSpeaker speaker(Uuid(), 0, "Bo");
    speaker.appendFinalized(seg(0, 0, 5, true));
    EXPECT_EQ(*speaker.popLast(), seg(0, 0, 5));  // only a finalized one: that one
    speaker.appendFinalized(seg(0, 0, 5, true));
    speaker.appendTentative(seg(0, 6, 8, false));
    speaker.appendTentative(seg(0, 9, 12, false));
    EXPECT_EQ(*speaker.popLast(), seg(0, 9, 12));  // both kinds: the last tentative one
    EXPECT_EQ(*speaker.popLast(false), seg(0, 6, 8));
    EXPECT_FALSE(speaker.popLastTentative());
    EXPECT_EQ(*speaker.popLast(true), seg(0, 0, 5));
    EXPECT_FALSE(speaker.popLastFinalized());
    EXPECT_FALSE(speaker.popLast());

    speaker.appendFinalized(seg(0, 0, 5, true));
    speaker.appendTentative(seg(0, 6, 8, false));
    const auto saved = speaker.takeSnapshot();
    // finalize appends the tentative segments to the finalized list with their flags unchanged and
    // empties the tentative list.
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_FALSE(finalized[1].isFinalized);  // moved unchanged
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);

    speaker.rename("Cy");
    speaker.reassign(3);
    // Rollback with true restores segments and index but keeps the current name; with false the
    // saved name comes back as well.
    speaker.rollback(saved, true);
    EXPECT_EQ(speaker.name(), "Cy");
    EXPECT_EQ(speaker.index(), 0);
    EXPECT_EQ(speaker.finalizedSegments(), saved.finalizedSegments);
    EXPECT_EQ(speaker.tentativeSegments(), saved.tentativeSegments);
    speaker.rollback(saved, false);
    EXPECT_EQ(speaker.name(), "Bo");

    // A speaker built from a snapshot gets a fresh id but the snapshot's name and segments.
    const DiarizerSpeaker copy(saved);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Bo");
    EXPECT_EQ(copy.tentativeSegments(), saved.tentativeSegments);

    speaker.clearTentative(false);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
}

// popLastIf tests only the last segment of the tentative list, or of the finalized list when no
// tentative one is left. It removes that segment only if the predicate accepts it.
TEST(DiarizerSpeaker, PopLastIfTakesOnlyAcceptedSegmentsAndReleasesTheLockOnThrow) {
    DiarizerSpeaker speaker(Uuid(), 0);
    speaker.appendFinalized(seg(0, 0, 5, true));
    speaker.appendTentative(seg(0, 10, 14, false));
    auto startsAtOrAfter = [](std::int64_t frame) {
        return [frame](const DiarizerSegment& s) { return s.startFrame >= frame; };
    };
    // The last tentative segment starts at 10, not 11, so nothing is removed and the finalized
    // list is not tried.
    EXPECT_FALSE(speaker.popLastIf(startsAtOrAfter(11)));
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(*speaker.popLastIf(startsAtOrAfter(10)), seg(0, 10, 14));
    // With no tentative segment the finalized list is looked at.
    EXPECT_EQ(*speaker.popLastIf(startsAtOrAfter(0)), seg(0, 0, 5));
    EXPECT_FALSE(speaker.popLastIf(startsAtOrAfter(0)));

    speaker.appendTentative(seg(0, 20, 22, false));
    // The predicate's exception reaches the caller and the tentative segment stays, as the count
    // of 1 below shows.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool {
        throw std::runtime_error("predicate failed");
    }),
                 std::runtime_error);
    // Another thread must get the lock now; a hang here means the lock stayed held.
    auto count = std::async(std::launch::async, [&] { return speaker.segmentCount(); });
    ASSERT_EQ(count.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(count.get(), 1u);
}

// Sigmoid values pass through unchanged. Logits are log(p / (1 - p)) with p first clamped into
// [0.000001, 0.999999], so 0.9 gives log 9, while 0, -3 and 1 give the clamped bounds instead of
// infinities or NaN.
TEST(DiarizerActivityType, LogitsAreClampedBeforeTheLogarithm) {
    EXPECT_FLOAT_EQ(diarizerActivityContribution(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
    EXPECT_NEAR(diarizerActivityContribution(DiarizerActivityType::logits, 0.9f), std::log(9.0f),
                1e-5);
    const float low = std::log(0.000001f / (1 - 0.000001f));
    EXPECT_FLOAT_EQ(diarizerActivityContribution(DiarizerActivityType::logits, 0.0f), low);
    EXPECT_FLOAT_EQ(diarizerActivityContribution(DiarizerActivityType::logits, -3.0f), low);
    EXPECT_FLOAT_EQ(diarizerActivityContribution(DiarizerActivityType::logits, 1.0f),
                    std::log(0.999999f / (1 - 0.999999f)));
}

}  // namespace
}  // namespace sonaveil
