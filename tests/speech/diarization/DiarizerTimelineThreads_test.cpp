/*
 * Runs one writer thread that feeds a four-slot timeline chunk by chunk and renames speakers,
 * against three reader threads that keep taking snapshots and reading speakers directly. Readers
 * check that prediction array sizes agree with frame counts, and that every name or description is
 * one of kNames or the default text. They also check that segments are ordered and belong to their
 * slot, so a torn or half-updated value fails an assertion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "TimelineFixtures.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

namespace sonaveil {
namespace {

// Names long enough to live on the heap, so a torn read would show as a foreign string.
const std::set<std::string> kNames = {
    "Alexandra Konstantinopoulou-Vanderbilt", "Bartholomew Featherstonehaugh the Third",
    "Chidimma Oluwaseun Adebayo-Nwachukwu", "Dmitri Aleksandrovich Rimsky-Korsakov"};

// Each segment must belong to slot and be non-empty, with its start before its end. It must not
// start before the previous segment ends, though the two may touch.
void checkSegments(const std::vector<DiarizerSegment>& segments, std::int64_t slot) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        ASSERT_EQ(segments[i].speakerIndex, slot);
        ASSERT_LT(segments[i].startFrame, segments[i].endFrame);
        if (i > 0) {
            ASSERT_LE(segments[i - 1].endFrame, segments[i].startFrame);
        }
    }
}

TEST(DiarizerTimelineThreads, ReadersSeeWholeValuesWhileAWriterAddsChunksAndRenames) {
    constexpr std::int64_t slots = 4;
    DiarizerTimeline timeline(testing::config(slots));
    const auto stream = testing::randomStream(42, 6000, slots);
    std::atomic<bool> done{false};
    std::atomic<int> readerRounds{0};

    auto reader = [&] {
        while (!done.load()) {
            const auto snapshot = timeline.takeSnapshot();
            // A snapshot must be internally consistent: exactly slots values per finalized frame,
            // and tentative values only in whole frames.
            ASSERT_EQ(snapshot.finalizedPredictions.size(),
                      static_cast<std::size_t>(snapshot.numFinalizedFrames * slots));
            ASSERT_EQ(snapshot.tentativePredictions.size() % slots, 0u);
            for (const auto& [slot, speaker] : snapshot.speakers) {
                if (speaker.name) {
                    ASSERT_TRUE(kNames.contains(*speaker.name)) << *speaker.name;
                }
                checkSegments(speaker.finalizedSegments, slot);
            }
            // numFrames is read after the snapshot and the writer only adds frames, so it can't
            // fall below the snapshot's finalized count.
            const auto frames = timeline.numFrames();
            ASSERT_GE(frames, snapshot.numFinalizedFrames);
            ASSERT_GE(timeline.duration(), 0.0f);
            (void)timeline.hasSegments();
            (void)timeline.probability(0, frames / 2);
            for (const auto& [slot, speaker] : timeline.speakers()) {
                if (const auto name = speaker->name()) {
                    ASSERT_TRUE(kNames.contains(*name)) << *name;
                }
                // An unnamed speaker is expected to be described as "Speaker " followed by its
                // slot number.
                const std::string description = speaker->description();
                ASSERT_TRUE(kNames.contains(description) ||
                            description == "Speaker " + std::to_string(slot))
                    << description;
                ASSERT_EQ(speaker->index(), slot);
                checkSegments(speaker->finalizedSegments(), slot);
                checkSegments(speaker->tentativeSegments(), slot);
                (void)speaker->speechDuration();
            }
            readerRounds.fetch_add(1);
        }
    };

    std::thread readers[] = {std::thread(reader), std::thread(reader), std::thread(reader)};
    std::thread writer([&] {
        std::size_t at = 0;
        int round = 0;
        while (at < stream.size()) {
            // Each chunk finalizes up to 6 frames (24 values) and sends up to the next 7 frames as
            // tentative. Only the finalized part advances at, so those tentative frames are sent
            // again later as finalized ones.
            const std::size_t n = std::min<std::size_t>(6 * slots, stream.size() - at);
            const std::size_t t = std::min<std::size_t>(7 * slots, stream.size() - at - n);
            timeline.addPredictions(
                std::vector<float>(stream.begin() + at, stream.begin() + at + n),
                std::vector<float>(stream.begin() + at + n, stream.begin() + at + n + t));
            at += n;
            auto name = kNames.begin();
            std::advance(name, round % kNames.size());
            // Names rotate over the four entries and slots over the four slots. Every seventh
            // round clears the name of the first speaker in the map.
            timeline.upsertSpeaker(*name, round % slots);
            if (round % 7 == 0) timeline.speakers().begin()->second->rename(std::nullopt);
            ++round;
        }
        // Let the readers run a few more rounds against the final state.
        const int seen = readerRounds.load();
        while (readerRounds.load() < seen + 3) std::this_thread::yield();
        done = true;
    });
    writer.join();
    for (auto& r : readers) r.join();

    // Every frame of the 6000-frame stream ends up finalized, since the last chunk carries no
    // tentative part.
    EXPECT_EQ(timeline.numFinalizedFrames(), 6000);
    EXPECT_TRUE(timeline.hasSegments());
}

}  // namespace
}  // namespace sonaveil
