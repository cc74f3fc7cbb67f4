/*
 * Feeds DiarizerTimeline per-frame speaker probabilities, laid out frame by frame with one value
 * per slot, and checks the segments each update reports. A table of cases sends chunks through
 * addPredictions and compares every update's finalized and tentative segments with the expected
 * slot, frames and activity. It then requires each speaker to hold every finalized segment so far
 * and only the latest tentative ones. Two more tests check that bounded storage keeps the most
 * recent frames and reads NaN elsewhere, and that whole, randomly chunked and rebuilt passes over
 * one stream give the same finalized segments and state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "TimelineFixtures.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

namespace sonaveil {
namespace {

using testing::column;
using testing::config;
using testing::filled;
using testing::frames;
using testing::NaN;

using testing::H;
using testing::L;

// One expected segment: slot, start frame, end frame (exclusive) and activity.
struct Expected {
    std::int64_t slot;
    std::int64_t start;
    std::int64_t end;
    float activity;
};

// One call to addPredictions: its finalized and tentative values, and the segments its update must
// report in each list.
struct Chunk {
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::vector<Expected> finalizedSegments;
    std::vector<Expected> tentativeSegments;
};

struct DetectionCase {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<Chunk> chunks;
    // Optional check run on the timeline after the last chunk.
    std::function<void(const DiarizerTimeline&)> extra;
};

// Starts from the fixture's config for the slot count and applies one change, so each case names
// only what it alters.
DiarizerTimelineConfig with(std::int64_t slots,
                            const std::function<void(DiarizerTimelineConfig&)>& change) {
    auto c = config(slots);
    change(c);
    return c;
}

// Besides slot, frames and activity, each segment must carry the flag of the list it came in and
// 0.08 s frames.
void expectSegments(const std::vector<DiarizerSegment>& actual,
                    const std::vector<Expected>& expected, bool finalized,
                    const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const auto& a = actual[i];
        const auto& e = expected[i];
        EXPECT_EQ(a.speakerIndex, e.slot) << where << " #" << i;
        EXPECT_EQ(a.startFrame, e.start) << where << " #" << i;
        EXPECT_EQ(a.endFrame, e.end) << where << " #" << i;
        EXPECT_NEAR(a.activity, e.activity, 1e-5) << where << " #" << i;
        EXPECT_EQ(a.isFinalized, finalized) << where << " #" << i;
        EXPECT_FLOAT_EQ(a.frameDurationSeconds(), 0.08f);
    }
}

TEST(DiarizerTimelineDetection, CasesTable) {
    // In the first case, 0.7 and 0.8 at frames 1 and 2 are speech and 0.4 at frame 3 ends it,
    // giving 1..3 with activity (0.7 + 0.8) / 2 = 0.75. In the pad case, the run 3..6 widens to
    // 2..7, yet activity stays 0.7, the mean of its three speech frames.
    const std::vector<DetectionCase> cases = {
        {"one run, closed at the end of the pass",
         config(1),
         {{column({0.2f, 0.7f, 0.8f, 0.4f, 0.1f}), {}, {{0, 1, 3, 0.75f}}, {}}}},
        {"thresholds met exactly: equal to onset does not start, equal to offset goes on",
         config(1),
         {{column({0.5f, 0.6f, 0.5f, 0.49f, 0.5f}), {}, {{0, 1, 3, 0.55f}}, {}}}},
        {"NaN ends speech and never starts it",
         config(1),
         {{column({H, NaN, H, H, NaN, L}), {}, {{0, 0, 1, H}, {0, 2, 4, H}}, {}}}},
        {"pads widen 3-5 to 2-7, activity from the speech frames only",
         with(1, [](auto& c) { c.onsetPadFrames = c.offsetPadFrames = 1; }),
         {{column({L, L, L, 0.6f, 0.7f, 0.8f, L, L, L, L}), {}, {{0, 2, 7, 0.7f}}, {}}}},
        {"minFramesOn 3: a two-frame run is dropped, a three-frame run kept",
         with(1, [](auto& c) { c.minFramesOn = 3; }),
         {{column({H, H, L, L, 0.6f, 0.7f, 0.8f, L, L, L}), {}, {{0, 4, 7, 0.7f}}, {}}}},
        {"minFramesOff 2: a gap of two frames is bridged",
         with(1, [](auto& c) { c.minFramesOff = 2; }),
         {{column({L, H, H, L, L, 0.7f, 0.7f, L, L, L}), {}, {{0, 1, 7, 0.8f}}, {}}}},
        {"minFramesOff 2: a gap of three frames splits; the late one stays tentative",
         with(1, [](auto& c) { c.minFramesOff = 2; }),
         {{column({L, H, H, L, L, L, 0.7f, 0.7f, L, L}), {}, {{0, 1, 3, H}}, {{0, 6, 8, 0.7f}}}}},
        {"a pending segment kept tentative is finalized by the next chunk",
         with(1, [](auto& c) { c.offsetPadFrames = 2; }),
         {{column({L, L, L, L, L, H, H, H, L, L}), {}, {}, {{0, 5, 10, H}}},
          {filled(10, 1, L), {}, {{0, 5, 10, H}}, {}}}},
        {"a pending segment kept tentative is joined by a run at the next chunk's first frame",
         with(1, [](auto& c) { c.offsetPadFrames = 2; }),
         {{column({L, L, L, L, L, H, H, H, L, L}), {}, {}, {{0, 5, 10, H}}},
          {column({0.7f, 0.7f, L, L, L, L, L, L, L, L}), {}, {{0, 5, 14, 0.82f}}, {}}}},
        {"a run dropped after joining leaves the pending segment as it was",
         with(1,
              [](auto& c) {
                  // Frames 0..4 form a run and the two-frame gap after it falls under minFramesOff
                  // 3. The one-frame run at 6 is then shorter than minFramesOn 3 and is dropped,
                  // so the segment stays 0..4 with activity 0.8.
                  c.minFramesOn = 3;
                  c.minFramesOff = 3;
              }),
         {{column({0.8f, 0.8f, 0.8f, 0.8f, L, L, 0.6f, L, L, L, L, L}),
           {},
           {{0, 0, 4, 0.8f}},
           {}}}},
        {"speech open at the end of the tentative frames",
         with(1, [](auto& c) { c.offsetPadFrames = 1; }),
         {{column({L, L, L, L}), column({L, H, 0.7f}), {}, {{0, 5, 8, 0.8f}}}}},
        {"speech open with no tentative frames ends at the cursor plus the pad",
         with(1, [](auto& c) { c.offsetPadFrames = 1; }),
         {{column({L, H, H}), {}, {}, {{0, 1, 4, H}}},
          // The run goes on into the next chunk: the tentative segment is replaced.
          {column({H, L, L, L}), {}, {{0, 1, 5, H}}, {}}}},
        {"tentative frames continue from the saved state without changing it",
         config(1),
         {{column({L, H}), column({H, L, H}), {}, {{0, 1, 3, H}, {0, 4, 5, H}}},
          {column({L, L}), {}, {{0, 1, 2, H}}, {}}}},
        {"logits report the mean logit",
         with(1, [](auto& c) { c.activityType = DiarizerActivityType::logits; }),
         {{column({H, H, L}), {}, {{0, 0, 2, std::log(9.0f)}}, {}}}},
        {"segments come slot by slot",
         config(2),
         {{frames({{L, H}, {L, H}, {H, L}, {H, L}, {L, L}}),
           {},
           {{0, 2, 4, H}, {1, 0, 2, H}},
           {}}}},
        {"storeSegments false: updates carry segments, no speaker is made",
         with(1, [](auto& c) { c.storeSegments = false; }),
         {{column({0.2f, 0.7f, 0.8f, 0.4f, 0.1f}),
           column({H}),
           {{0, 1, 3, 0.75f}},
           {{0, 5, 6, H}}}},
         [](const DiarizerTimeline& t) { EXPECT_TRUE(t.speakers().empty()); }},
        {"maxStoredFrames 0 drops values while segments and the cursor advance",
         with(1, [](auto& c) { c.maxStoredFrames = 0; }),
         {{column({0.2f, 0.7f, 0.8f, 0.4f, 0.1f}), column({0.3f}), {{0, 1, 3, 0.75f}}, {}}},
         [](const DiarizerTimeline& t) {
             // With nothing stored, no finalized value reads back. The frame count still reaches
             // 5, the tentative value at frame 5 is readable, and a speaker is made.
             EXPECT_TRUE(t.finalizedPredictions().empty());
             EXPECT_EQ(t.numFinalizedFrames(), 5);
             EXPECT_TRUE(std::isnan(t.probability(0, 2)));
             EXPECT_FLOAT_EQ(t.tentativeProbability(0, 5), 0.3f);
             ASSERT_EQ(t.speakers().size(), 1u);
         }},
    };

    // Chunks go in order on one timeline. Finalized segments accumulate across updates, while only
    // the last update's tentative segments are kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerTimeline timeline(c.config);
        std::vector<DiarizerSegment> allFinalized;
        std::vector<DiarizerSegment> lastTentative;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& chunk = c.chunks[i];
            const auto update = timeline.addPredictions(chunk.finalized, chunk.tentative);
            const std::string where = "update " + std::to_string(i);
            expectSegments(update.finalizedSegments, chunk.finalizedSegments, true, where);
            expectSegments(update.tentativeSegments, chunk.tentativeSegments, false, where);
            allFinalized.insert(allFinalized.end(), update.finalizedSegments.begin(),
                                update.finalizedSegments.end());
            lastTentative = update.tentativeSegments;
        }
        // Checked only when segments are stored, since otherwise no speaker exists.
        if (c.config.storeSegments) {
            // Speakers hold every finalized segment so far and only the latest tentative ones.
            std::map<std::int64_t, std::vector<DiarizerSegment>> finalizedBySlot, tentativeBySlot;
            for (const auto& s : allFinalized) finalizedBySlot[s.speakerIndex].push_back(s);
            for (const auto& s : lastTentative) tentativeBySlot[s.speakerIndex].push_back(s);
            for (const auto& [slot, speaker] : timeline.speakers()) {
                // Speakers are keyed by slot, carry that index and have no name.
                EXPECT_EQ(speaker->index(), slot);
                EXPECT_EQ(speaker->name(), std::nullopt);
                EXPECT_EQ(speaker->finalizedSegments(), finalizedBySlot[slot]);
                EXPECT_EQ(speaker->tentativeSegments(), tentativeBySlot[slot]);
            }
        }
        if (c.extra) c.extra(timeline);
    }
}

// Four slots over 250 frames hold f/1000 + s*1e-4 at frame f and slot s, sent in chunks of 120, 80
// and 50 frames, each with two tentative frames of 0.01. A limit of 100 frames keeps frames
// 150..249, which is 400 values.
TEST(DiarizerTimelineDetection, MaxStoredFramesKeepsTheLastFramesAndReadsNaNBeforeThem) {
    auto c = config(4);
    c.maxStoredFrames = 100;
    DiarizerTimeline timeline(c);
    std::vector<float> values;
    for (int f = 0; f < 250; ++f) {
        for (int s = 0; s < 4; ++s) values.push_back(static_cast<float>(f) / 1000 + s * 1e-4f);
    }
    const std::size_t cuts[] = {0, 120, 200, 250};
    for (int i = 0; i < 3; ++i) {
        timeline.addPredictions(
            std::vector<float>(values.begin() + cuts[i] * 4, values.begin() + cuts[i + 1] * 4),
            filled(2, 4, 0.01f));
    }
    EXPECT_EQ(timeline.finalizedPredictions().size(), 400u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 250);
    // Frame 149 lies before the kept rows and 250 lies past the finalized ones, so both read NaN.
    // Tentative frames 250 and 251 hold 0.01, and 252 lies past them.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 149)));
    EXPECT_FLOAT_EQ(timeline.probability(0, 150), 0.150f);
    EXPECT_FLOAT_EQ(timeline.probability(3, 249), 0.249f + 3e-4f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 250)));
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 250), 0.01f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 252)));
    // Slots outside 0..3 read NaN.
    EXPECT_TRUE(std::isnan(timeline.probability(4, 200)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 200)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(4, 250)));
    // Frames far away must not wrap around into the stored rows.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 250 + (std::int64_t{1} << 62) - 25)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, std::numeric_limits<std::int64_t>::min())));
    EXPECT_TRUE(
        std::isnan(timeline.tentativeProbability(0, std::numeric_limits<std::int64_t>::max())));

    timeline.finalize();  // the two tentative frames join the kept ones
    EXPECT_EQ(timeline.numFinalizedFrames(), 252);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 400u);
    // Finalizing adds frames 250 and 251, so the kept window slides to 152..251 and frame 151 now
    // reads NaN.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 151)));
    EXPECT_FLOAT_EQ(timeline.probability(0, 251), 0.01f);
}

// Orders by slot, then start frame, keeping ties in their order, so the passes can be compared
// segment by segment.
std::vector<DiarizerSegment> sortedBySlot(std::vector<DiarizerSegment> segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.speakerIndex, a.startFrame) < std::tie(b.speakerIndex, b.startFrame);
    });
    return segments;
}

// For four settings and six seeds, one random 400-frame stream plus trailing silence goes through
// three paths: a whole pass, random chunks with random tentative values, and rebuild. All three
// must report the same finalized segments and activities. The chunked timeline must also match the
// whole one in stored predictions, scratches and speakers' finalized segments.
TEST(DiarizerTimelineDetection, ChunkingDoesNotChangeTheFinalizedSegments) {
    const std::vector<std::function<void(DiarizerTimelineConfig&)>> settings = {
        [](auto&) {},
        [](auto& c) {
            c.onsetPadFrames = 1;
            c.offsetPadFrames = 2;
        },
        [](auto& c) {
            c.minFramesOn = 3;
            c.minFramesOff = 2;
        },
        [](auto& c) {
            c.onsetPadFrames = 2;
            c.offsetPadFrames = 1;
            c.minFramesOn = 2;
            c.minFramesOff = 4;
            c.activityType = DiarizerActivityType::logits;
        },
    };
    constexpr std::int64_t slots = 3;
    for (std::size_t k = 0; k < settings.size(); ++k) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("settings " + std::to_string(k) + ", seed " + std::to_string(seed));
            const auto c = with(slots, settings[k]);
            auto stream = testing::randomStream(seed, 400, slots);
            // Trailing silence long enough for every pending segment to close for good.
            const auto silence =
                filled(c.minFramesOff + c.onsetPadFrames + c.offsetPadFrames + 2, slots, 0.0f);
            stream.insert(stream.end(), silence.begin(), silence.end());
            const auto totalFrames = static_cast<std::int64_t>(stream.size()) / slots;

            DiarizerTimeline whole(c);
            const auto wholeUpdate = whole.addPredictions(stream, {});

            DiarizerTimeline chunked(c);
            // Chunking has its own generator derived from the seed, so each case cuts the same way
            // on every run.
            std::mt19937 rng(seed * 7919u);
            std::uniform_int_distribution<std::int64_t> cut(0, 17), tentativeLength(0, 8);
            std::uniform_real_distribution<float> unit(0, 1);
            std::vector<DiarizerSegment> chunkedFinalized;
            for (std::int64_t at = 0; at < totalFrames;) {
                // Chunk lengths run from 0 to 17, so empty chunks are sent too, and the last chunk
                // is clipped to the frames left.
                const std::int64_t n = std::min(cut(rng), totalFrames - at);
                std::vector<float> finalized(stream.begin() + at * slots,
                                             stream.begin() + (at + n) * slots);
                // Tentative values are the model's guess and need not match what follows.
                const std::int64_t t = tentativeLength(rng);
                std::vector<float> tentative(static_cast<std::size_t>(t * slots));
                for (auto& v : tentative) v = unit(rng);
                const auto update = chunked.addChunk(
                    DiarizerChunkResult(at, std::move(finalized), n, std::move(tentative), t));
                chunkedFinalized.insert(chunkedFinalized.end(), update.finalizedSegments.begin(),
                                        update.finalizedSegments.end());
                at += n;
            }

            DiarizerTimeline rebuilt(c);
            // rebuild gets the whole stream at once with no tentative values.
            const auto rebuiltUpdate = rebuilt.rebuild(stream, {}, false, false);

            const auto expected = sortedBySlot(wholeUpdate.finalizedSegments);
            // At least one segment is required, so the comparison below is not empty.
            ASSERT_FALSE(expected.empty());
            const std::vector<DiarizerSegment>* others[] = {&chunkedFinalized,
                                                            &rebuiltUpdate.finalizedSegments};
            for (const auto* other : others) {
                const auto actual = sortedBySlot(*other);
                ASSERT_EQ(actual.size(), expected.size());
                for (std::size_t i = 0; i < actual.size(); ++i) {
                    EXPECT_EQ(actual[i], expected[i]) << i;
                    EXPECT_FLOAT_EQ(actual[i].activity, expected[i].activity) << i;
                }
            }
            // Chunking must leave the snapshot's scratches exactly as the whole pass does, not
            // only the segments.
            EXPECT_EQ(chunked.takeSnapshot().scratches, whole.takeSnapshot().scratches);
            const auto stored = chunked.finalizedPredictions();  // NaN included, bit for bit
            ASSERT_EQ(stored.size(), stream.size());
            // memcmp is used instead of ==, since NaN never compares equal to itself.
            EXPECT_EQ(std::memcmp(stored.data(), stream.data(), stream.size() * sizeof(float)), 0);
            for (std::int64_t s = 0; s < slots; ++s) {
                // Each slot has a speaker in both timelines or in neither, and where present both
                // hold the same finalized segments.
                const auto a = whole.speakers(), b = chunked.speakers();
                ASSERT_EQ(a.contains(s), b.contains(s));
                if (a.contains(s)) {
                    EXPECT_EQ(a.at(s)->finalizedSegments(), b.at(s)->finalizedSegments());
                }
            }
        }
    }
}

}  // namespace
}  // namespace sonaveil
