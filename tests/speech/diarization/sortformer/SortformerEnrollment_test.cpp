/*
 * Tests speaker enrollment on the Sortformer diarizer. The tests check that failed enrollments log
 * a reason and leave no trace in later streams, and that a named slot is protected unless
 * overwriting is allowed. A second enrollment keeps the first, a whole recording keeps enrolled
 * speakers, and an enrolled voice is later found under its name. The fixture reads failure
 * messages from the shared recording log, filtered to the pipeline's error records. `voice` builds
 * tone clips, and `expectEmpty` checks that enrollment put no frames or segments on the timeline.
 */
#include <gtest/gtest.h>

#include "diarization/sortformer/SortformerTestModels.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {
namespace {

using namespace sortformertest;

class SortformerEnrollment : public ::testing::Test {
  protected:
    // The recording log is shared across tests, so it is cleared here to keep earlier tests'
    // records out.
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    // Returns the messages of error-type records from the `SortformerDiarizerPipeline` category,
    // oldest first.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : log_->records()) {
            if (r.category == "SortformerDiarizerPipeline" && r.type == SystemLogType::error) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    static std::vector<float> voice(int slot, double seconds) {
        std::vector<float> audio;
        appendTone(audio, kSlotTone[slot], seconds);
        return audio;
    }
    // Enrollment may change the diarizer's memories, but it must leave the timeline without
    // frames, segments or finalized predictions.
    static void expectEmpty(const DiarizerTimeline& timeline) {
        EXPECT_FALSE(timeline.hasSegments());
        EXPECT_EQ(timeline.numFrames(), 0);
        EXPECT_TRUE(timeline.finalizedPredictions().empty());
    }
    std::shared_ptr<hubtest::RecordingLog> log_;
};

// An empty clip is refused as "no speech detected" before any model is needed, so a diarizer
// without models gets the same outcome.
TEST_F(SortformerEnrollment, EmptyClipNeedsNoModels) {
    SortformerDiarizer diarizer;
    EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "Alice", false), nullptr);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "Failed to enroll speaker named 'Alice' because no speech detected");
}

// Half a second is below the 1.04 s minimum. Enrollment is refused with that figure in the
// message.
TEST_F(SortformerEnrollment, ShortClipIsRefusedAndLeavesNothingBehind) {
    auto diarizer = makeDiarizer();
    EXPECT_EQ(diarizer->enrollSpeaker(voice(0, 0.5), std::nullopt, std::nullopt, false), nullptr);
    ASSERT_FALSE(warnings().empty());
    const std::string text = warnings().back();
    EXPECT_EQ(text,
              "Failed to enroll speaker (no name): not enough audio was provided. Please provide "
              "at least 1.04 seconds of speech.");
    expectEmpty(*diarizer->timeline());

    // The next stream starts clean: the clip is not its beginning.
    const auto audio = voice(2, 3.0);
    diarizer->process(audio, std::nullopt);
    diarizer->finalizeSession();
    auto fresh = makeDiarizer();
    fresh->process(audio, std::nullopt);
    fresh->finalizeSession();
    EXPECT_EQ(diarizer->timeline()->finalizedPredictions(),
              fresh->timeline()->finalizedPredictions());
    EXPECT_EQ(diarizer->numFramesProcessed(), fresh->numFramesProcessed());
}

// A successful enrollment puts the speaker in slot 0 and fills the FIFO. The timeline stays empty.
TEST_F(SortformerEnrollment, NamedSlotIsKeptUnlessOverwritingIsAllowed) {
    auto diarizer = makeDiarizer();
    const auto alice = diarizer->enrollSpeaker(voice(0, 2.0), std::nullopt, "Alice", false);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->index(), 0);
    EXPECT_EQ(alice->name(), "Alice");
    expectEmpty(*diarizer->timeline());
    EXPECT_GT(diarizer->state().fifoLength, 0);

    // The same voice under another name matches Alice's slot. Without permission to overwrite it
    // is refused, and Alice keeps her name.
    EXPECT_EQ(diarizer->enrollSpeaker(voice(0, 2.0), std::nullopt, "Bob", false), nullptr);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_EQ(warnings().back(),
              "Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Alice' at "
              "index 0 and overwritingAssignedSpeakerName=false");
    expectEmpty(*diarizer->timeline());

    // With overwriting allowed, the same speaker object is returned and renamed, rather than a new
    // slot being made.
    const auto bob = diarizer->enrollSpeaker(voice(0, 2.0), std::nullopt, "Bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob.get(), alice.get());
    EXPECT_EQ(alice->name(), "Bob");
}

TEST_F(SortformerEnrollment, SecondEnrollmentKeepsTheFirstAndDropsItsOtherSlots) {
    auto diarizer = makeDiarizer();
    ASSERT_TRUE(diarizer->enrollSpeaker(voice(0, 2.0), std::nullopt, "Alice", false));
    // Mostly voice B, with a little of voice C.
    auto clip = voice(1, 2.0);
    const auto c = voice(2, 0.6);
    clip.insert(clip.end(), c.begin(), c.end());
    // The 0.6 s of voice C gets no slot of its own, so only Alice and Bob remain. The rate is
    // passed as 48000 / 3, which equals 16000.
    const auto bob = diarizer->enrollSpeaker(clip, 48000.0 / 3.0, "Bob", false);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->index(), 1);
    const auto speakers = diarizer->timeline()->speakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers.at(0)->name(), "Alice");
    EXPECT_EQ(speakers.at(1)->name(), "Bob");
    expectEmpty(*diarizer->timeline());

    // A whole recording right after enrollment keeps the enrolled speakers. (It ends in
    // silence: a tone cut off at the very end splashes into every band.)
    auto recording = voice(3, 2.0);
    // Adds 4800 samples, 0.3 s at 16 kHz, of silence.
    recording.resize(recording.size() + 4800, 0.0f);
    const auto timeline =
        diarizer->processComplete(recording, std::nullopt, std::nullopt, true, {});
    // The recording adds voice D as a third speaker. Alice keeps slot 0.
    EXPECT_EQ(timeline->speakers().size(), 3u);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Alice");
}

// Two seconds of zeros produce no speech, so nobody is enrolled and no speaker slot is created.
TEST_F(SortformerEnrollment, SilenceEnrollsNobody) {
    auto diarizer = makeDiarizer();
    std::vector<float> silence(32000, 0.0f);
    EXPECT_EQ(diarizer->enrollSpeaker(silence, std::nullopt, "Nobody", false), nullptr);
    EXPECT_EQ(warnings().back(),
              "Failed to enroll speaker named 'Nobody' because no speech detected");
    expectEmpty(*diarizer->timeline());
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
}

TEST_F(SortformerEnrollment, EnrolledVoiceIsFoundUnderItsNameInALaterStream) {
    auto diarizer = makeDiarizer();
    ASSERT_TRUE(diarizer->enrollSpeaker(voice(0, 2.0), std::nullopt, "Alice", false));

    // Voice A plays from 0 to 3 s, voice C from 3 to 6 s, and voice A again from 6 to 8 s. The
    // recording is streamed in pieces of 2560 samples (0.16 s, or two model frames each), and the
    // session is finalized at the end.
    std::vector<float> recording = voice(0, 3.0);
    for (const auto& part : {voice(2, 3.0), voice(0, 2.0)}) {
        recording.insert(recording.end(), part.begin(), part.end());
    }
    for (std::size_t at = 0; at < recording.size(); at += 2560) {
        diarizer->process(
            std::span(recording).subspan(at, std::min<std::size_t>(2560, recording.size() - at)),
            std::nullopt);
    }
    diarizer->finalizeSession();

    std::shared_ptr<DiarizerSpeaker> alice;
    std::shared_ptr<DiarizerSpeaker> other;
    // Alice is found by name. The other voice is whichever unnamed slot has segments, which
    // excludes empty slots.
    for (const auto& [slot, speaker] : diarizer->timeline()->speakers()) {
        if (speaker->name() == "Alice") {
            alice = speaker;
        } else if (speaker->hasSegments()) {
            other = speaker;
        }
    }
    ASSERT_TRUE(alice);
    ASSERT_TRUE(other);
    EXPECT_NE(alice->index(), other->index());
    const auto aliceSegments = alice->finalizedSegments();
    // Alice must hold both stretches of voice A, and the other slot only voice C's stretch, each
    // within 0.1 s.
    ASSERT_EQ(aliceSegments.size(), 2u);
    EXPECT_NEAR(aliceSegments[0].startTime(), 0.0, 0.1);
    EXPECT_NEAR(aliceSegments[0].endTime(), 3.0, 0.1);
    EXPECT_NEAR(aliceSegments[1].startTime(), 6.0, 0.1);
    EXPECT_NEAR(aliceSegments[1].endTime(), 8.0, 0.1);
    const auto otherSegments = other->finalizedSegments();
    ASSERT_EQ(otherSegments.size(), 1u);
    EXPECT_NEAR(otherSegments[0].startTime(), 3.0, 0.1);
    EXPECT_NEAR(otherSegments[0].endTime(), 6.0, 0.1);
}

}  // namespace
}  // namespace sonaveil
