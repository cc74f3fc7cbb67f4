/*
 * Checks DiarizerTimeline's calls that copy and replace state: taking snapshots, rolling back to
 * them, building new timelines from them, resetting, rebuilding from whole prediction arrays, and
 * placing, renaming and removing speakers by slot. Most cases start from threeSlotTimeline and
 * compare snapshots with expectSameContent, then check speaker objects, names and segments
 * separately. In these cases H frames count as speech and L frames as silence, as the expected
 * segments show. A segment's end frame is one past its last speaking frame.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TimelineFixtures.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

namespace sonaveil {
namespace {

using testing::column;
using testing::config;
using testing::filled;
using testing::frames;

using testing::H;
using testing::L;

// Compares only the frame-level content of two snapshots and leaves speakers out, so cases that
// keep extra speakers or newer names can still compare content.
void expectSameContent(const DiarizerTimeline::Snapshot& a, const DiarizerTimeline::Snapshot& b) {
    EXPECT_EQ(a.finalizedPredictions, b.finalizedPredictions);
    EXPECT_EQ(a.tentativePredictions, b.tentativePredictions);
    EXPECT_EQ(a.numFinalizedFrames, b.numFinalizedFrames);
    EXPECT_EQ(a.scratches, b.scratches);
}

// Three slots: slots 0 and 2 have spoken, slot 0 is still speaking.
std::unique_ptr<DiarizerTimeline> threeSlotTimeline() {
    auto timeline = std::make_unique<DiarizerTimeline>(config(3));
    // Three finalized frames plus one tentative frame. Slot 0 speaks in all four, so its run is
    // still open at the end. Slot 2 speaks only at frame 0, and slot 1 never gets a speaker;
    // numFrames is 4.
    timeline->addPredictions(frames({{H, L, H}, {H, L, L}, {H, L, L}}), frames({{H, L, L}}));
    return timeline;
}

TEST(DiarizerTimelineSnapshots, RollbackWithoutKeepingSpeakersRestoresEverything) {
    auto timeline = threeSlotTimeline();
    const auto slot0 = timeline->speakers().at(0);
    slot0->rename("Ann");
    // The snapshot records both speakers with their names and segments as they stand now.
    const auto saved = timeline->takeSnapshot();
    ASSERT_EQ(saved.speakers.size(), 2u);
    EXPECT_EQ(saved.speakers.at(0).name, "Ann");

    // Frames 3 to 5 plus one tentative frame give slot 1 its first run, which creates a speaker
    // there.
    timeline->addPredictions(frames({{L, H, L}, {L, H, L}, {L, L, L}}), frames({{L, H, L}}));
    slot0->rename("Changed");
    ASSERT_TRUE(timeline->speakers().contains(1));   // added in between
    ASSERT_TRUE(timeline->removeSpeaker(2, false));  // removed in between

    // Without keeping speakers, rollback restores the content and drops slot 1, which the snapshot
    // lacks. It leaves the removed slot 2 absent and writes the saved name and segments back into
    // the existing slot 0 object.
    timeline->rollback(saved, false);
    expectSameContent(timeline->takeSnapshot(), saved);
    const auto speakers = timeline->speakers();
    ASSERT_EQ(speakers.size(), 1u);    // slot 1 dropped, slot 2 not brought back
    EXPECT_EQ(speakers.at(0), slot0);  // same object
    EXPECT_EQ(slot0->name(), "Ann");
    EXPECT_EQ(slot0->finalizedSegments(), saved.speakers.at(0).finalizedSegments);
    EXPECT_EQ(slot0->tentativeSegments(), saved.speakers.at(0).tentativeSegments);
}

TEST(DiarizerTimelineSnapshots, RollbackKeepingSpeakersKeepsNewSpeakersAndNames) {
    auto timeline = threeSlotTimeline();
    const auto saved = timeline->takeSnapshot();
    // With no tentative frames, slot 1's run at frames 3 and 4 ends at frame 5 as a finalized
    // segment.
    timeline->addPredictions(frames({{L, H, L}, {L, H, L}, {L, L, L}}), {});
    const auto added = timeline->speakers().at(1);
    const auto slot0 = timeline->speakers().at(0);
    slot0->rename("Named later");

    // Keeping speakers, rollback restores content and slot 0's segments but leaves the newly added
    // speaker and the newer name in place, so three slots stay occupied.
    timeline->rollback(saved, true);
    expectSameContent(timeline->takeSnapshot(), saved);
    const auto speakers = timeline->speakers();
    EXPECT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers.at(1), added);
    EXPECT_TRUE(added->hasSegments());  // not in the snapshot: left as it is
    EXPECT_EQ(slot0->name(), "Named later");
    EXPECT_EQ(slot0->finalizedSegments(), saved.speakers.at(0).finalizedSegments);
}

TEST(DiarizerTimelineSnapshots, NewTimelineFromASnapshot) {
    auto timeline = threeSlotTimeline();
    timeline->speakers().at(2)->rename("Cy");
    const auto saved = timeline->takeSnapshot();

    // Building from a snapshot plus a config gives fresh speaker objects that carry the saved
    // names and segments.
    DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{config(3), saved});
    expectSameContent(copy.takeSnapshot(), saved);
    const auto speakers = copy.speakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_NE(speakers.at(2)->id(), timeline->speakers().at(2)->id());  // fresh identities
    EXPECT_EQ(speakers.at(2)->name(), "Cy");
    EXPECT_EQ(speakers.at(0)->tentativeSegments(), saved.speakers.at(0).tentativeSegments);
    // The copy goes on detecting where the original stood.
    const auto a = timeline->addPredictions(frames({{L, L, L}, {L, L, L}}), {});
    // Two silent frames close slot 0's open run in both timelines. Equal finalized segments show
    // that the copy took over the open-run scratch state as well as the arrays.
    const auto b = copy.addPredictions(frames({{L, L, L}, {L, L, L}}), {});
    EXPECT_EQ(a.finalizedSegments, b.finalizedSegments);

    auto noSegments = config(3);
    noSegments.storeSegments = false;
    // With storeSegments off, no speakers are made from the snapshot, yet its four frames (three
    // finalized, one tentative) are kept.
    const DiarizerTimeline bare(saved, noSegments);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.numFrames(), 4);
}

// A snapshot from a timeline with other slots would leave the detection state short of
// entries; it is refused before anything changes.
TEST(DiarizerTimelineSnapshots, SnapshotOfOtherSlotsIsRefused) {
    DiarizerTimeline twoSlots(config(2));
    // Two slots and three frames, all speaking.
    twoSlots.addPredictions(filled(3, 2, H), {});
    const auto foreign = twoSlots.takeSnapshot();

    auto timeline = threeSlotTimeline();
    const auto before = timeline->takeSnapshot();
    EXPECT_THROW(timeline->rollback(foreign, false), std::invalid_argument);
    expectSameContent(timeline->takeSnapshot(), before);
    EXPECT_EQ(timeline->speakers().size(), 2u);
    // The constructor refuses the same slot-count mismatch.
    EXPECT_THROW(DiarizerTimeline(foreign, config(3)), std::invalid_argument);
    // Still usable after the refusal.
    EXPECT_NO_THROW(timeline->addPredictions(filled(2, 3, L), {}));
}

TEST(DiarizerTimelineSnapshots, Resets) {
    auto timeline = threeSlotTimeline();
    const auto before = timeline->speakers();
    before.at(0)->rename("Ann");

    // reset(true) clears frames, predictions, segments and scratch state, leaving three default
    // scratches, one per slot. It keeps the same speaker map and names.
    timeline->reset(true);
    EXPECT_FALSE(timeline->hasSegments());
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_TRUE(timeline->finalizedPredictions().empty());
    EXPECT_EQ(timeline->takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(3));
    EXPECT_EQ(timeline->speakers(), before);
    EXPECT_EQ(before.at(0)->name(), "Ann");

    // Frame 0 speaks in every slot, so slots 1 and 2 get new unnamed speakers and the timeline
    // holds three.
    timeline->addPredictions(frames({{H, H, H}, {L, L, L}}), {});
    // A predicate that throws leaves the timeline as it was.
    EXPECT_THROW(timeline->resetKeepingSpeakersWhere(
                     [](const DiarizerSpeaker&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(timeline->numFrames(), 2);
    EXPECT_EQ(timeline->speakers().size(), 3u);

    // Only slot 0 has a name, so it alone survives, with its segments cleared and the frame count
    // back to 0.
    timeline->resetKeepingSpeakersWhere(
        [](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    const auto kept = timeline->speakers();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at(0), before.at(0));
    EXPECT_FALSE(kept.at(0)->hasSegments());
    EXPECT_EQ(timeline->numFrames(), 0);

    timeline->addPredictions(frames({{H, H, H}}), frames({{H, H, H}}));
    // reset(false) drops every speaker as well as the frames and both prediction tiers.
    timeline->reset(false);
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_TRUE(timeline->tentativePredictions().empty());
}

TEST(DiarizerTimelineSnapshots, RebuildFromWholeArrays) {
    // Frames 0 to 5 are finalized and 6 and 7 are tentative. The run at frames 1 and 2 ends at 3
    // and is finalized. The run from frame 5 continues into tentative frame 6 and ends at 7, so it
    // stays tentative.
    const auto finalized = column({L, H, H, L, L, H});
    const auto tentative = column({H, L});

    DiarizerTimeline open(config(1));
    open.addPredictions(filled(4, 1, H), {});
    // rebuild discards the four frames added before and reports the whole arrays as one chunk
    // starting at frame 0.
    const auto update = open.rebuild(finalized, tentative, false, false);
    EXPECT_EQ(update.chunkResult, DiarizerChunkResult(0, finalized, 6, tentative, 2));
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 1, 3, true, 0.08f, 0));
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments[0], DiarizerSegment(0, 5, 7, false, 0.08f, 0));
    EXPECT_EQ(open.numFinalizedFrames(), 6);
    EXPECT_EQ(open.numTentativeFrames(), 2);

    DiarizerTimeline complete(config(1));
    const auto speaker = complete.upsertSpeaker("Kept", 0);
    // With both flags set, the tentative frames become final (8 finalized, none tentative) and the
    // speaker placed beforehand stays in slot 0. The update still reports the run from 5 to 7 as
    // tentative, and it lands in the finalized list with isFinalized false.
    const auto done = complete.rebuild(finalized, tentative, true, true);
    EXPECT_EQ(done.tentativeSegments, update.tentativeSegments);
    EXPECT_EQ(complete.numTentativeFrames(), 0);
    EXPECT_EQ(complete.numFinalizedFrames(), 8);
    EXPECT_EQ(complete.speakers().at(0), speaker);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    const auto segments = speaker->finalizedSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1], DiarizerSegment(0, 5, 7, false, 0.08f, 0));

    // The same through the constructors.
    const DiarizerTimeline built(finalized, tentative, config(1), true);
    EXPECT_EQ(built.numFrames(), 8);
    EXPECT_EQ(built.speakers().at(0)->finalizedSegments(), segments);
    // With false, the tentative tier stays empty. The run still open at frame 5, the last frame,
    // is kept as one tentative segment.
    const DiarizerTimeline all(finalized, config(1), false);
    EXPECT_EQ(all.numTentativeFrames(), 0);
    EXPECT_EQ(all.speakers().at(0)->tentativeSegmentCount(), 1u);  // the open run
}

TEST(DiarizerTimelineSnapshots, SlotOperations) {
    DiarizerTimeline timeline(config(4));
    // A in slot 0 and C in slot 2 leave slots 1 and 3 free.
    const auto a = timeline.upsertSpeaker("A", 0);
    const auto c = timeline.upsertSpeaker("C", 2);
    ASSERT_TRUE(a && c);
    const auto b = timeline.upsertSpeaker("B", std::nullopt);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index(), 1);  // the lowest free slot
    // With slot 1 now taken, the lowest free slot is 3.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, std::nullopt)->index(), 3);
    EXPECT_FALSE(timeline.upsertSpeaker("E", std::nullopt));  // all taken
    // Indexes outside 0 to 3 are refused with a null result.
    EXPECT_FALSE(timeline.upsertSpeaker("E", 4));
    EXPECT_FALSE(timeline.upsertSpeaker("E", -1));
    EXPECT_EQ(timeline.upsertSpeaker("Bee", 1), b);  // renamed in place
    EXPECT_EQ(b->name(), "Bee");
    // A nullopt name clears the name of the speaker already in the slot.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), b);
    EXPECT_EQ(b->name(), std::nullopt);

    // Removing an out-of-range slot returns nothing, while a valid removal returns the removed
    // speaker.
    EXPECT_FALSE(timeline.removeSpeaker(4, true));
    EXPECT_EQ(timeline.removeSpeaker(2, false), c);
    EXPECT_FALSE(timeline.speakers().contains(2));

    auto bare = config(2);
    bare.storeSegments = false;
    DiarizerTimeline noSegments(bare);
    // With storeSegments off, both upsert forms refuse and no speaker is stored.
    EXPECT_FALSE(noSegments.upsertSpeaker("X", 0));
    EXPECT_FALSE(noSegments.upsertSpeaker(std::make_shared<DiarizerSpeaker>(), 0, true));
    EXPECT_TRUE(noSegments.speakers().empty());
}

TEST(DiarizerTimelineSnapshots, InstallingASpeakerMovesTheOpenSegmentWhenAsked) {
    DiarizerTimeline timeline(config(1));
    // Frames 0 to 3 are finalized and frame 4 is tentative, so slot 0's run from frame 2 is still
    // open and held as one tentative segment.
    timeline.addPredictions(column({L, L, H, H}), column({H}));
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(old->tentativeSegmentCount(), 1u);

    const auto enrolled = std::make_shared<DiarizerSpeaker>(Uuid(), 7, "Dee");
    // With the transfer flag set, the old speaker's open tentative segment (2 to 5) moves to the
    // installed speaker, which takes slot 0 as its index.
    EXPECT_EQ(timeline.upsertSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    EXPECT_EQ(old->tentativeSegmentCount(), 0u);
    ASSERT_EQ(enrolled->tentativeSegmentCount(), 1u);
    EXPECT_EQ(enrolled->tentativeSegments()[0], DiarizerSegment(0, 2, 5, false, 0.08f, 0));

    // The run goes on under the new speaker from where it started.
    timeline.addPredictions(column({H, L, L}), {});
    // Frame 4 speaks and frame 5 is silent, so the run from frame 2 ends at 5 and is finalized
    // under the installed speaker.
    EXPECT_EQ(enrolled->finalizedSegments(),
              std::vector<DiarizerSegment>{DiarizerSegment(0, 2, 5, true, 0.08f, 0)});
    EXPECT_FALSE(old->hasSegments());
    EXPECT_EQ(timeline.speakers().at(0), enrolled);

    // Without the transfer the slot starts afresh: the next run is a new segment.
    timeline.addPredictions(column({L, H}), {});
    const auto fresh = std::make_shared<DiarizerSpeaker>();
    // Without the transfer, enrolled keeps the open segment from frame 8 and fresh starts with no
    // run.
    timeline.upsertSpeaker(fresh, 0, false);
    // In frames 9 to 11, slot 0 speaks only at frame 9, so fresh's segment is 9 to 10 rather than
    // starting at 8.
    timeline.addPredictions(column({H, L, L}), {});
    EXPECT_EQ(fresh->finalizedSegments(),
              std::vector<DiarizerSegment>{DiarizerSegment(0, 9, 10, true, 0.08f, 0)});
    EXPECT_EQ(enrolled->tentativeSegmentCount(), 1u);  // keeps what it had
}

TEST(DiarizerTimelineSnapshots, RemovingAnEmptySlotStillClearsItsRun) {
    DiarizerTimeline timeline(config(2));
    timeline.addPredictions(frames({{H, L}, {H, L}}), {});
    // Removing without clearing leaves slot 0's scratch marked as speaking.
    ASSERT_TRUE(timeline.removeSpeaker(0, false));
    EXPECT_TRUE(timeline.takeSnapshot().scratches[0].speaking);
    // With clearing, the scratch is reset to its default even though there is no speaker to
    // remove.
    EXPECT_FALSE(timeline.removeSpeaker(0, true));  // no speaker any more
    EXPECT_EQ(timeline.takeSnapshot().scratches[0], DiarizerTimeline::SegmentScratch{});
    // A later segment in the slot makes a fresh unnamed speaker.
    timeline.addPredictions(frames({{H, L}, {L, L}, {L, L}}), {});
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->name(), std::nullopt);
    // The new run starts at frame 2 instead of continuing the run from frame 0, because the
    // scratch was cleared.
    EXPECT_EQ(speaker->finalizedSegments(),
              std::vector<DiarizerSegment>{DiarizerSegment(0, 2, 3, true, 0.08f, 0)});
}

}  // namespace
}  // namespace sonaveil
