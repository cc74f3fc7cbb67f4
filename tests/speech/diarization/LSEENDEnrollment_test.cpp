/*
 * Tests LSEENDDiarizer::enrollSpeaker with the tiny fixture model, in which each tone frequency
 * lights one slot. The tests cover which slot an enrolled clip's speaker lands in and when a named
 * slot may be overwritten. They also check that a clip with no speech rolls the whole diarizer
 * back, and that enrolling mid-session logs one warning and clears earlier segments. A fixture
 * records log messages so the warning count can be checked.
 */
#include <gtest/gtest.h>

#include "LSEENDFixtures.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"

namespace sonaveil {
namespace {

using lseendtest::appendTone;
using lseendtest::makeModel;

// warnings() counts only log messages from LSEENDDiarizer that equal this text exactly.
constexpr const char* kWarning =
    "Enrolling speaker mid session. The timeline will be reset if successful.";

// Tone edges can light a slot for a single frame; such blips are no speakers here.
DiarizerTimelineConfig config(bool storeSegments = true) {
    DiarizerTimelineConfig c = LSEENDDiarizer::defaultTimelineConfig();
    c.minFramesOn = 3;
    // With storeSegments off, enrollment can find no segments and returns no speaker.
    c.storeSegments = storeSegments;
    return c;
}

// Silence, each tone in turn, then silence that closes the last segment.
std::vector<float> clip(std::initializer_list<std::pair<double, double>> tones) {
    std::vector<float> out;
    appendTone(out, 0, 0.3);
    for (const auto& [hz, seconds] : tones) appendTone(out, hz, seconds);
    appendTone(out, 0, 0.2);
    return out;
}

class LSEENDEnrollment : public ::testing::Test {
  protected:
    // The recording log is shared across tests, so it is cleared first to keep earlier tests'
    // messages out of the count.
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    std::size_t warnings() {
        const auto m = log_->messages("LSEENDDiarizer");
        return static_cast<std::size_t>(std::count(m.begin(), m.end(), kWarning));
    }
    std::shared_ptr<hubtest::RecordingLog> log_;
};

// Enrolling on a fresh diarizer gives slot 0 named Alice, with no warning and with the timeline
// left empty apart from that speaker. A later whole run keeps that same speaker object, because
// the timeline had no segments.
TEST_F(LSEENDEnrollment, AliceOnAFreshDiarizerIsKeptByTheNextWholeRun) {
    LSEENDDiarizer d(makeModel(), config());
    const auto alice = d.enrollSpeaker(clip({{400, 0.7}}), std::nullopt, "Alice", false);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->index(), 0);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_EQ(warnings(), 0u);
    EXPECT_FALSE(d.timeline()->hasSegments());
    EXPECT_EQ(d.timeline()->numFrames(), 0);
    ASSERT_EQ(d.timeline()->speakers().size(), 1u);
    EXPECT_EQ(d.framesFedToModel(), 0) << "the clip's chunks do not count";

    const auto timeline =
        d.processComplete(lseendtest::twoToneRecording(), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->speakers().at(0), alice);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_TRUE(alice->hasSegments());
}

// 400 Hz lights slot 0 and 1100 Hz slot 1. Carol's clip scores slot 0 higher, but Bob already
// names it, so she lands in slot 1. With only slot 0 lit, Alice fails without overwriting and
// leaves the timeline as it was; with overwriting allowed, she replaces Bob in slot 0.
TEST_F(LSEENDEnrollment, NamedSlotsGiveWayToFreeOnesAndAreOverwrittenOnlyWhenAllowed) {
    {
        // Slot 0 scores higher, but its speaker has a name already.
        LSEENDDiarizer d(makeModel(), config());
        const auto bob = d.timeline()->upsertSpeaker(std::string("Bob"), 0);
        const auto carol =
            d.enrollSpeaker(clip({{400, 0.6}, {1100, 0.3}}), std::nullopt, "Carol", false);
        ASSERT_TRUE(carol);
        EXPECT_EQ(carol->index(), 1);
        EXPECT_EQ(bob->name(), "Bob");
    }
    for (const bool overwriting : {false, true}) {
        LSEENDDiarizer d(makeModel(), config());
        const auto bob = d.timeline()->upsertSpeaker(std::string("Bob"), 0);
        const auto before = d.timeline()->takeSnapshot();
        const auto result = d.enrollSpeaker(clip({{400, 0.7}}), std::nullopt, "Alice", overwriting);
        if (!overwriting) {
            EXPECT_FALSE(result);
            EXPECT_EQ(bob->name(), "Bob");
            const auto after = d.timeline()->takeSnapshot();
            EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
            EXPECT_EQ(after.speakers.size(), before.speakers.size());
            EXPECT_FALSE(d.timeline()->hasSegments());
        } else {
            EXPECT_EQ(result, d.timeline()->speakers().at(0));
            EXPECT_EQ(result->name(), "Alice");
        }
    }
}

// The longer 1100 Hz part makes slot 1 score highest, but slots 0 and 1 already hold speakers. So
// the unnamed enrollment takes the free slot 2, lit by the short 2300 Hz part.
TEST_F(LSEENDEnrollment, WithoutANameANewSlotBeatsSlotsThatHaveSpeakers) {
    LSEENDDiarizer d(makeModel(), config());
    d.timeline()->upsertSpeaker(std::nullopt, 0);
    d.timeline()->upsertSpeaker(std::nullopt, 1);
    const auto chosen =
        d.enrollSpeaker(clip({{1100, 0.6}, {2300, 0.15}}), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->index(), 2);
    EXPECT_FALSE(chosen->name());
}

TEST_F(LSEENDEnrollment, WithoutStoredSegmentsThereIsNoSpeakerToName) {
    LSEENDDiarizer d(makeModel(), config(false));
    EXPECT_FALSE(d.enrollSpeaker(clip({{400, 0.7}}), std::nullopt, "Alice", false));
}

// The reference never enrolls, so the final predictions show whether the enrollment left any trace
// on the stream.
TEST_F(LSEENDEnrollment, SilenceRollsEverythingBackAndTheNextStreamStillDropsItsWarmup) {
    const auto audio = lseendtest::twoToneRecording();
    // The leading silence: drained by the enrollment, it adds frames but no segments.
    const auto head = std::span(audio).first(7000);
    const auto tail = std::span(audio).subspan(7000);

    LSEENDDiarizer reference(makeModel(), config());
    reference.addAudio(head, std::nullopt);
    reference.addAudio(tail, std::nullopt);
    reference.process();
    reference.finalizeSession();

    LSEENDDiarizer d(makeModel(), config());
    d.addAudio(head, std::nullopt);
    // Counted before enrolling, to check that the chunks drained by the enrollment come back after
    // its failure.
    const std::int64_t ready = d.session()->readyChunks();
    ASSERT_GT(ready, 0) << "the enrollment has to drain something for this test";
    std::vector<float> silence;
    appendTone(silence, 0, 1.0);
    // A silent clip finds no speaker, so everything rolls back: no frames fed, the ready chunks
    // restored, and an empty timeline with no speakers.
    EXPECT_FALSE(d.enrollSpeaker(silence, std::nullopt, "Alice", false));
    EXPECT_EQ(d.framesFedToModel(), 0);
    EXPECT_EQ(d.session()->readyChunks(), ready);
    EXPECT_EQ(d.timeline()->numFrames(), 0);
    EXPECT_TRUE(d.timeline()->speakers().empty());

    d.addAudio(tail, std::nullopt);
    d.process();
    d.finalizeSession();
    EXPECT_EQ(d.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

// After a full stream has left segments, a 2300 Hz clip for Dana lands in slot 2, logs the warning
// exactly once and clears the segments.
TEST_F(LSEENDEnrollment, MidSessionWarnsOnceAndClearsTheEarlierSegments) {
    LSEENDDiarizer d(makeModel(), config());
    d.process(lseendtest::twoToneRecording(), std::nullopt);
    ASSERT_TRUE(d.timeline()->hasSegments());
    const auto speaker = d.enrollSpeaker(clip({{2300, 0.7}}), std::nullopt, "Dana", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_FALSE(d.timeline()->hasSegments());
    EXPECT_EQ(d.timeline()->speakers().at(2)->name(), "Dana");
}

}  // namespace
}  // namespace sonaveil
