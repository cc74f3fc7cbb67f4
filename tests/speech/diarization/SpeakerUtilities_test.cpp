/*
 * Checks the free functions that normalise, compare and validate speaker embeddings, decide
 * whether a segment is assigned to a known speaker, create speakers, and keep the capped
 * raw-embedding histories that main embeddings are averaged from. Each test calls the functions
 * directly with small hand-built vectors, mostly axis vectors from the test support, and inspects
 * the returned values, optionals and variants. Tests that reach failure paths open a RecordedLog
 * first and compare the exact logged messages, clearing it between calls so each check sees only
 * its own lines.
 */
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DiarizationTestSupport.hpp"

namespace sonaveil {
namespace {

using namespace SpeakerUtilities;
using testing::axis;
using testing::RecordedLog;

constexpr float inf = std::numeric_limits<float>::infinity();
using testing::base;
using testing::secondsOf;

// Builds count entries with fresh segment ids, embeddings cycling through axes 0 to 3, and
// timestamps one second apart starting at base + firstSecond, so secondsOf on a result shows
// exactly which entries a cap kept; historyOf(3, 0), for example, is stamped 0, 1, 2.
std::vector<RawEmbedding> historyOf(int count, int firstSecond) {
    std::vector<RawEmbedding> history;
    for (int k = 0; k < count; ++k) {
        history.emplace_back(Uuid(), axis(static_cast<std::size_t>(k % 4)),
                             base + std::chrono::seconds(firstSecond + k));
    }
    return history;
}

TEST(SpeakerUtilitiesTest, L2NormaliseScalesToUnitLength) {
    EXPECT_EQ(l2Normalize({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
    // A zero vector comes back as zeros rather than being divided by its zero length.
    EXPECT_EQ(l2Normalize({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(l2Normalize({}).empty());
    // Below the 1e-12 floor the vector is scaled by 1e12, not to unit length.
    EXPECT_NEAR(l2Normalize({1e-13f, 0.0f})[0], 0.1f, 1e-6f);
}

TEST(SpeakerUtilitiesTest, LogSumExpShiftsByTheLargestValue) {
    // An empty input gives negative infinity, the log of an empty sum, and a single value gives
    // itself.
    EXPECT_EQ(sonaveil::logSumExp({}), -inf);
    // Two zeros give log(e^0 + e^0) = log 2.
    EXPECT_FLOAT_EQ(sonaveil::logSumExp({0.0f, 0.0f}), std::log(2.0f));
    EXPECT_EQ(sonaveil::logSumExp({5.0f}), 5.0f);
    // Without the shift exp(1000) would overflow to infinity.
    EXPECT_FLOAT_EQ(sonaveil::logSumExp({1000.0f, 1000.0f}), 1000.0f + std::log(2.0f));
}

TEST(SpeakerUtilitiesTest, CosineDistances) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // Distance is one minus the cosine, so it runs from 0 for the same direction to 2 for opposite
    // ones and ignores magnitude, as {2, 0} against {4, 0} shows; for {1, 1} and {1, 0} the cosine
    // is 1/sqrt(2), giving 1 - sqrt(0.5).
    const std::vector<Case> cases = {
        {{1, 0}, {0, 1}, 1.0f}, {{0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f},       {{1, 0}, {-1, 0}, 2.0f},
        {{2, 0}, {4, 0}, 0.0f}, {{1, 1}, {1, 0}, 1.0f - std::sqrt(0.5f)},
    };
    for (const auto& c : cases) EXPECT_NEAR(cosineDistance(c.a, c.b), c.expected, 1e-6f);

    // Invalid input returns infinity and logs an error: empty vectors, unequal lengths and a
    // zero-magnitude side, in that order in the log. A NaN element may give NaN or infinity and
    // may or may not log, so only the first three lines are checked.
    RecordedLog log;
    EXPECT_EQ(cosineDistance({}, {}), inf);
    EXPECT_EQ(cosineDistance({1, 2, 3}, {1, 2, 3, 4}), inf);
    EXPECT_EQ(cosineDistance({0, 0}, {1, 0}), inf);
    EXPECT_TRUE(std::isnan(cosineDistance({NAN, 1}, {1, 0})) ||
                cosineDistance({NAN, 1}, {1, 0}) == inf);
    const auto lines = log->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Invalid embeddings: a.count=0, b.count=0");
    EXPECT_EQ(lines[0].type, SystemLogType::error);
    EXPECT_EQ(lines[0].category, "SpeakerUtilities");
    EXPECT_EQ(lines[1].message, "Invalid embeddings: a.count=3, b.count=4");
    EXPECT_EQ(lines[2].message, "Zero magnitude embedding detected");
}

TEST(SpeakerUtilitiesTest, EmbeddingChecks) {
    RecordedLog log;
    struct Case {
        std::vector<float> embedding;
        bool valid;
        const char* message;
    };
    // With a minimum of 0.1 the magnitude must exceed it strictly: {0.05, 0.05} has magnitude
    // sqrt(0.005), about 0.0707, and {0.1} equals the limit, so both fail. The magnitude check
    // runs before the finiteness check: an infinite element gives an infinite magnitude that
    // passes it and then fails as NaN or Inf, while a NaN element makes the magnitude NaN and is
    // reported as low magnitude.
    const std::vector<Case> cases = {
        {{}, false, "Empty embedding"},
        {{0.05f, 0.05f}, false, "Low magnitude embedding: 0.07071068"},
        {{0.1f}, false, "Low magnitude embedding: 0.1"},  // equal to the minimum
        {{1.0f, inf}, false, "Embedding contains NaN or Inf"},
        {{1.0f, NAN}, false, "Low magnitude embedding: nan"},
        {{0.6f, 0.8f}, true, nullptr},
    };
    for (const auto& c : cases) {
        // Clearing before each call makes the expected count exactly one message, or none for a
        // valid embedding.
        log->clear();
        EXPECT_EQ(validateEmbedding(c.embedding, 0.1f), c.valid);
        const auto messages = log->messages();
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], c.message);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

TEST(SpeakerUtilitiesTest, AssignmentDecisionsUnderBothPresets) {
    struct Case {
        float distance, duration;
        const AssignmentConfig* config;
        bool assign, update;
        const char* reason;
    };
    const auto* mac = &AssignmentConfig::macOS;
    const auto* ios = &AssignmentConfig::iOS;
    // Under macOS a distance of 0.1 is a very high confidence match at any duration but updates
    // only with the 4.0 s segment; 0.4 with 5.0 s assigns and updates, while raising the distance
    // to 0.5 or cutting the duration to 2.0 still assigns without updating. 0.65 is too far and
    // 0.5 with 0.5 s too short. The iOS preset rejects a distance of 0.6 that macOS accepts.
    const std::vector<Case> cases = {
        {0.1f, 0.3f, mac, true, false, "Very high confidence match"},
        {0.1f, 4.0f, mac, true, true, "Very high confidence match"},
        {0.4f, 5.0f, mac, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.4f, 2.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.65f, 5.0f, mac, false, false, "Distance too far"},
        {0.5f, 0.5f, mac, false, false, "Duration too short"},
        {0.6f, 5.0f, ios, false, false, "Distance too far"},
        {0.6f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
        {NAN, 5.0f, mac, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        const auto decision = shouldAssignSpeaker(c.distance, c.duration, *c.config);
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
    }
    EXPECT_FLOAT_EQ(shouldAssignSpeaker(0.1f, 0.3f, *mac).confidence, 0.9f);
    // The current preset's limit is 0.65, the same distance the macOS case above rejects as too
    // far.
    EXPECT_EQ(AssignmentConfig::current.maxDistanceForAssignment, 0.65f);
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerPrefersTheFirstOfEqualDistances) {
    // Two speakers sit at distance 0 from axis 0; the one listed first wins, so a tie does not
    // replace an earlier best.
    const std::vector<Speaker> speakers = {Speaker("far", std::nullopt, axis(2)),
                                           Speaker("first", std::nullopt, axis(0)),
                                           Speaker("second", std::nullopt, axis(0))};
    const auto closest = findClosestSpeaker(axis(0), speakers);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id(), "first");
    EXPECT_EQ(closest.distance, 0.0f);

    // With no speakers the result holds no speaker and an infinite distance.
    const auto none = findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, inf);
}

TEST(SpeakerUtilitiesTest, CreationChecksDurationAndEmbedding) {
    RecordedLog log;
    // Under macOS the minimum duration is 4.0 s, and the failure reason prints durations with one
    // decimal, as 3.0 and 2.5 show.
    const auto shortOne =
        validateSpeakerCreation("7", std::nullopt, 3.0f, axis(0), AssignmentConfig::macOS);
    ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(shortOne));
    EXPECT_EQ(std::get<SpeakerCreationFailure>(shortOne).reason, "Duration 3.0 < minimum 4.0");
    const auto fractional =
        validateSpeakerCreation("7", std::nullopt, 2.5f, axis(0), AssignmentConfig::macOS);
    EXPECT_EQ(std::get<SpeakerCreationFailure>(fractional).reason, "Duration 2.5 < minimum 4.0");
    // A 256-element zero vector passes the duration check but fails the embedding quality checks.
    const auto silent = validateSpeakerCreation(
        "7", std::nullopt, 5.0f, std::vector<float>(256, 0.0f), AssignmentConfig::macOS);
    EXPECT_EQ(std::get<SpeakerCreationFailure>(silent).reason,
              "Invalid embedding: failed quality checks");

    // On success a missing name becomes "Speaker " plus the id, and the embedding is normalised:
    // axis(0, 3.0f) comes back as axis(0).
    const auto ok =
        validateSpeakerCreation("7", std::nullopt, 5.0f, axis(0, 3.0f), AssignmentConfig::macOS);
    const auto& params = std::get<SpeakerCreationParams>(ok);
    EXPECT_EQ(params.name, "Speaker 7");
    EXPECT_EQ(params.embedding, axis(0));

    log->clear();
    // createSpeaker returns nothing on failure and logs the creation reason behind a fixed prefix.
    EXPECT_FALSE(createSpeaker("8", "Eve", 1.0f, axis(0), AssignmentConfig::macOS).has_value());
    EXPECT_EQ(log->messages(),
              std::vector<std::string>{"Failed to create speaker: Duration 1.0 < minimum 4.0"});
    // Exactly the 4.0 s minimum succeeds, so the limit is inclusive; the new speaker keeps the
    // given name, holds a normalised embedding, starts at an update count of 1 and is not
    // permanent.
    const auto speaker = createSpeaker("8", "Eve", 4.0f, axis(1, 2.0f), AssignmentConfig::macOS);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->id(), "8");
    EXPECT_EQ(speaker->name, "Eve");
    EXPECT_EQ(speaker->currentEmbedding, axis(1));
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_FALSE(speaker->isPermanent);
}

TEST(SpeakerUtilitiesTest, HistoryHelpers) {
    RecordedLog log;
    // Adding at the cap drops the first entry; a recalculation is due from three entries on.
    const auto full = addRawEmbedding(historyOf(3, 0), Uuid(), axis(1, 5.0f), base, 3);
    ASSERT_TRUE(full.has_value());
    // The history was stamped 0, 1, 2; the cap of 3 drops second 0, leaving 1, 2 and the new
    // entry, whose embedding is stored normalised.
    EXPECT_EQ(full->updated.size(), 3u);
    EXPECT_EQ(secondsOf(full->updated)[0], 1);
    EXPECT_EQ(full->updated.back().embedding(), axis(1));
    EXPECT_TRUE(full->shouldRecalculate);
    // A first entry in an empty history is kept, but one entry is too few to ask for a
    // recalculation.
    const auto first = addRawEmbedding({}, Uuid(), axis(1), base, 3);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->updated.size(), 1u);
    EXPECT_FALSE(first->shouldRecalculate);
    // A history that may hold nothing takes nothing.
    EXPECT_FALSE(addRawEmbedding({}, Uuid(), axis(1), base, 0).has_value());
    // A negative cap also rejects the entry, even when entries are already present.
    EXPECT_FALSE(addRawEmbedding(historyOf(2, 0), Uuid(), axis(1), base, -1).has_value());
    const Uuid bad;
    log->clear();
    // A zero-magnitude embedding is rejected, and the log names the segment id it came with.
    EXPECT_FALSE(addRawEmbedding({}, bad, {0.0f, 0.0f}, base, 3).has_value());
    EXPECT_EQ(log->messages().back(), "Invalid embedding for segment " + bad.uuidString());

    const auto history = historyOf(2, 0);
    // Removal by segment id returns the removed entry and asks for recalculation; an unknown id
    // leaves the history equal to the input and asks for nothing.
    const auto removed = removeRawEmbedding(history, history[1].segmentId());
    EXPECT_EQ(removed.removed, history[1]);
    EXPECT_EQ(removed.updated.size(), 1u);
    EXPECT_TRUE(removed.shouldRecalculate);
    const auto missing = removeRawEmbedding(history, Uuid());
    EXPECT_EQ(missing.updated, history);
    EXPECT_FALSE(missing.removed.has_value());
    EXPECT_FALSE(missing.shouldRecalculate);

    // The weight applies to the first argument: 1.0 returns the first vector and 0.0 the second,
    // each normalised, so axis(0, 2.0f) comes back as axis(0).
    EXPECT_EQ(*updateEmbedding(axis(0, 2.0f), axis(1), 1.0f), axis(0));
    EXPECT_EQ(*updateEmbedding(axis(0), axis(1, 3.0f), 0.0f), axis(1));
    // An empty main embedding, or a new one of magnitude 0.01, gives no result.
    EXPECT_FALSE(updateEmbedding({}, axis(1), 0.5f).has_value());
    EXPECT_FALSE(updateEmbedding(axis(0), {0.01f, 0.0f}, 0.5f).has_value());

    // With a 0.5 s segment nothing is returned; the calls below that succeed all pass a 2.0 s
    // segment.
    EXPECT_FALSE(
        updateSpeakerWithSegment(axis(0), {}, 1.0f, 0.5f, axis(1), Uuid(), 0.9f, 1.0f).has_value());
    // A full 50-entry history stamped 0 to 49 drops second 0 to take the new entry, and the
    // duration grows by the segment's: 1.0 + 2.0 = 3.0.
    const auto fifty = updateSpeakerWithSegment(axis(0), historyOf(50, 0), 1.0f, 2.0f, axis(1),
                                                Uuid(), 0.9f, 1.0f);
    ASSERT_TRUE(fifty.has_value());
    EXPECT_EQ(fifty->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(secondsOf(fifty->updatedRawEmbeddings)[0], 1);
    EXPECT_EQ(fifty->updatedDuration, 3.0f);
    EXPECT_TRUE(fifty->updatedMainEmbedding.has_value());
    // Without a main embedding the entry is still appended but no main embedding is produced, and
    // the single entry does not ask for recalculation.
    const auto noMain = updateSpeakerWithSegment({}, {}, 0.0f, 2.0f, axis(1), Uuid(), 0.9f, 1.0f);
    ASSERT_TRUE(noMain.has_value());
    EXPECT_FALSE(noMain->updatedMainEmbedding.has_value());
    EXPECT_EQ(noMain->updatedRawEmbeddings.size(), 1u);
    EXPECT_FALSE(noMain->shouldRecalculate);

    // Entries whose length differs from the first are skipped: only {1, 0} and {0, 1} are averaged
    // to (0.5, 0.5), which normalises to sqrt(0.5) in each element.
    const auto mean = averageEmbeddings({{1, 0}, {0, 1, 0}, {0, 1}});
    ASSERT_TRUE(mean.has_value());
    EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR((*mean)[1], std::sqrt(0.5f), 1e-6f);
    // An empty list, or an empty first entry that sets the length, gives no mean.
    EXPECT_FALSE(averageEmbeddings({}).has_value());
    EXPECT_FALSE(averageEmbeddings({{}, {1, 0}}).has_value());
}

TEST(SpeakerUtilitiesTest, MergingHistories) {
    // Two 30-entry histories stamped 0 to 29 and 100 to 129, with durations adding to 3.5.
    const auto h1 = historyOf(30, 0);
    const auto h2 = historyOf(30, 100);
    // Over the cap of 50 the merged history holds the 50 newest entries sorted newest first: 129
    // down to 100, then 29 down to 10.
    const auto capped = mergeSpeakers(h1, 1.0f, h2, 2.5f, 50);
    std::vector<int> newest;
    for (int s = 129; s >= 100; --s) newest.push_back(s);
    for (int s = 29; s >= 10; --s) newest.push_back(s);
    EXPECT_EQ(secondsOf(capped.mergedRaw), newest);
    EXPECT_EQ(capped.mergedDuration, 3.5f);
    ASSERT_TRUE(capped.newMainEmbedding.has_value());

    // When all 60 fit, both histories keep their own order with the first one first, so index 30
    // is the second history's entry at second 100.
    const auto all = mergeSpeakers(h1, 1.0f, h2, 2.5f, 100);
    EXPECT_EQ(all.mergedRaw.size(), 60u);
    EXPECT_EQ(secondsOf(all.mergedRaw).front(), 0);
    EXPECT_EQ(secondsOf(all.mergedRaw)[30], 100);

    // A negative maximum keeps nothing.
    const auto none = mergeSpeakers(h1, 1.0f, h2, 2.5f, -5);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());
}

}  // namespace
}  // namespace sonaveil
