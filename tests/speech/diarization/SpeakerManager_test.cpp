/*
 * Tests SpeakerManager's assignment and lookup paths together with initialisation, the id
 * counters, reset and queries. assignSpeaker is checked for its embedding-length and
 * minimum-duration refusals and for creating numbered speakers. It is also checked for a strict
 * threshold comparison, against the inclusive findSpeaker and findMatchingSpeakers, and for
 * refining a stored speaker only on close matches. The initialisation cases pit every mode against
 * stored permanent speakers and show that the counters come only from numeric ids actually taken
 * in. Log lines are captured through RecordedLog and compared verbatim.
 */
#include "sonaveil/diarization/online/SpeakerManager.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "DiarizationTestSupport.hpp"
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

namespace sonaveil {
namespace {

using testing::atDistance;
using testing::axis;
using testing::RecordedLog;
using Mode = SpeakerInitializationMode;

constexpr float inf = std::numeric_limits<float>::infinity();

// Builds a speaker with duration 1.0 and no timestamps. An empty name is passed as no name at all,
// so tests can tell given names from defaults.
Speaker known(const std::string& id, std::size_t axisIndex, const std::string& name = "",
              bool permanent = false) {
    Speaker speaker(id, name.empty() ? std::optional<std::string>() : name, axis(axisIndex), 1.0f,
                    std::nullopt, std::nullopt, permanent);
    return speaker;
}

// Lets a test look for one log line without fixing the order of the others.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SpeakerManagerTest, AssignmentRefusesOtherLengthsAndCreatesNumberedSpeakers) {
    RecordedLog log;
    SpeakerManager manager;
    // Lengths one below and one above 256 are refused with a single error-level line in the
    // SpeakerManager category, and nothing is stored.
    for (const std::size_t length : {255u, 257u}) {
        log->clear();
        EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(length, 1.0f), 5.0f).has_value());
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_EQ(log->lines()[0].message, "Invalid embedding size: " + std::to_string(length));
        EXPECT_EQ(log->lines()[0].type, SystemLogType::error);
        EXPECT_EQ(log->lines()[0].category, "SpeakerManager");
    }
    EXPECT_EQ(manager.speakerCount(), 0u);

    log->clear();
    // 0.99 s is too short to found a speaker, while the 1.0 s used next is enough, so an empty
    // manager returns nothing here.
    EXPECT_FALSE(manager.assignSpeaker(axis(0), 0.99f).has_value());
    EXPECT_EQ(log->messages(),
              std::vector<std::string>{"Audio segment too short (0.99s) to create new speaker"});

    log->clear();
    // The first creation takes id 1 and the name "Speaker 1", whatever the fifth argument holds.
    // axis(0, 2.0f) is stored as axis(0), so the embedding is normalised. The log shows inf
    // because no speaker existed to compare with.
    const auto created = manager.assignSpeaker(axis(0, 2.0f), 1.0f, 0.5f, std::nullopt, "Ana");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->currentEmbedding, axis(0));
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_EQ(log->messages(),
              std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)"});
    EXPECT_EQ(manager.nextSpeakerId(), 2);
    EXPECT_EQ(manager.highestSpeakerId(), 1);

    log->clear();
    // A second, different embedding gets id 2, and the logged distance of 1.0 is measured to
    // speaker 1.
    const auto second = manager.assignSpeaker(axis(1), 1.0f);
    EXPECT_EQ(second->id(), "2");
    EXPECT_EQ(log->messages(),
              std::vector<std::string>{"Created new speaker 2 (distance to closest: 1.0)"});
}

TEST(SpeakerManagerTest, AssignmentIsStrictWhereLookupsAreInclusive) {
    SpeakerManager manager;
    manager.upsertSpeaker(known("1", 0));
    const std::vector<float> probe = SpeakerUtilities::l2Normalize(atDistance(0, 1, 0.5));
    const float exact = SpeakerUtilities::cosineDistance(probe, axis(0));
    // Setting the threshold to exactly the probe's distance separates the strict assignment test
    // from the inclusive lookups.
    manager.speakerThreshold = exact;

    // The probe is not a match under the strict test and is too short to found a speaker, so
    // speaker 1's duration stays 1.0.
    EXPECT_FALSE(manager.assignSpeaker(probe, 0.5f).has_value());  // too short to create
    EXPECT_EQ(manager.getSpeaker("1")->duration, 1.0f);

    const auto found = manager.findSpeaker(probe);
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, exact);
    const auto matches = manager.findMatchingSpeakers(probe);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].id, "1");

    // A threshold just under the distance misses: no id and an infinite distance.
    const auto missed = manager.findSpeaker(probe, exact * 0.99f);
    EXPECT_FALSE(missed.id.has_value());
    EXPECT_EQ(missed.distance, inf);
    EXPECT_TRUE(manager.findMatchingSpeakers(probe, exact * 0.99f).empty());
}

TEST(SpeakerManagerTest, OnlyCloseMatchesRefineTheSpeakersEmbedding) {
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    // Creates speaker 1 with duration 2.0 as the baseline.
    manager.assignSpeaker(axis(0), 2.0f);
    const Speaker before = *manager.getSpeaker("1");

    // Between the two thresholds: duration and time only.
    const auto band = manager.assignSpeaker(atDistance(0, 1, 0.7), 3.0f);
    ASSERT_TRUE(band.has_value());
    EXPECT_EQ(band->id(), "1");
    // 2 + 3 = 5: the duration grows even though the embedding, history and count are untouched.
    EXPECT_EQ(band->duration, 5.0f);
    EXPECT_EQ(band->rawEmbeddings.size(), before.rawEmbeddings.size());
    EXPECT_EQ(band->currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(band->updateCount, before.updateCount);
    EXPECT_GE(band->updatedAt, before.updatedAt);

    // Below the embedding threshold: a history entry, a blend and one more update.
    const auto close = manager.assignSpeaker(atDistance(0, 1, 0.3), 1.0f);
    EXPECT_EQ(close->rawEmbeddings.size(), before.rawEmbeddings.size() + 1);
    EXPECT_NE(close->currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(close->updateCount, before.updateCount + 1);
    // 5 + 1 = 6. Neither distance creates a second speaker.
    EXPECT_EQ(close->duration, 6.0f);
    EXPECT_EQ(manager.speakerCount(), 1u);
}

TEST(SpeakerManagerTest, ClosestSpeakerTiesGoToTheFirstInMapOrder) {
    SpeakerManager manager;
    manager.upsertSpeaker(known("b", 0));
    manager.upsertSpeaker(known("a", 0));
    // Both speakers hold the same embedding. "a" wins because the map orders ids as text rather
    // than by insertion, and a repeated call gives the same answer.
    EXPECT_EQ(manager.closestSpeaker(axis(0)).id, "a");
    EXPECT_EQ(manager.closestSpeaker(axis(0)).id, "a");
    // An empty manager yields no id.
    EXPECT_FALSE(SpeakerManager().closestSpeaker(axis(0)).id.has_value());
}

TEST(SpeakerManagerTest, SilentEmbeddingsFoundSpeakersWithoutHistory) {
    SpeakerManager manager;
    const std::vector<float> zeros(256, 0.0f);
    // An all-zero embedding of the accepted length matches nobody, so each call founds a new
    // speaker. No history entry is stored, and the zero vector is kept as the current embedding.
    manager.assignSpeaker(zeros, 2.0f);
    manager.assignSpeaker(zeros, 2.0f);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(manager.getSpeaker("2")->rawEmbeddings.empty());
    EXPECT_EQ(manager.getSpeaker("2")->currentEmbedding, zeros);
}

TEST(SpeakerManagerTest, UpdatingAMissingSpeakerIsLogged) {
    RecordedLog log;
    SpeakerManager manager;
    // Updating an id that is not stored only writes a log line.
    manager.updateSpeaker("9", axis(0), 1.0f, 0.1f);
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Speaker 9 not found in database"});
}

TEST(SpeakerManagerTest, InitialisationModesAgainstPermanence) {
    // Each case pairs a mode with the stored speaker's permanence and the preserve flag, then
    // names whose name survives and which warning appears. A permanent stored speaker holds out
    // against merge, overwrite and reset only when preserve is true. Skip keeps the old speaker in
    // every case.
    struct Case {
        Mode mode;
        bool storedPermanent;
        bool preserve;
        const char* nameAfter;
        const char* warning;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {Mode::merge, false, true, "New",
         "Speaker 5 is already initialized. Merging with old speaker."},
        {Mode::merge, true, false, "New",
         "Speaker 5 is already initialized. Merging with old speaker."},
        {Mode::merge, true, true, "Old",
         "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. "
         "Skipping"},
        {Mode::skip, false, true, "Old", "Speaker 5 is already initialized. Skipping new speaker."},
        {Mode::skip, true, false, "Old", "Speaker 5 is already initialized. Skipping new speaker."},
        {Mode::overwrite, false, true, "New",
         "Speaker 5 is already initialized. Overwriting old speaker."},
        {Mode::overwrite, true, false, "New",
         "Speaker 5 is already initialized. Overwriting old speaker."},
        {Mode::overwrite, true, true, "Old",
         "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
        {Mode::reset, false, true, "New", nullptr},
        {Mode::reset, true, false, "New", nullptr},
        {Mode::reset, true, true, "Old",
         "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
    };
    for (const auto& c : cases) {
        RecordedLog log;
        SpeakerManager manager;
        manager.upsertSpeaker(known("5", 0, "Old", c.storedPermanent));
        Speaker incoming = known("5", 1, "New");
        // The incoming speaker carries one history entry, which matches the "with 1 raw
        // embeddings" line.
        incoming.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(1), incoming.createdAt));
        log->clear();
        manager.initializeKnownSpeakers({incoming}, c.mode, c.preserve);

        const int label = static_cast<int>(c.mode);
        ASSERT_TRUE(manager.hasSpeaker("5")) << label;
        EXPECT_EQ(manager.getSpeaker("5")->name, c.nameAfter) << label;
        const auto lines = log->messages();
        if (c.warning) {
            EXPECT_TRUE(contains(lines, c.warning)) << label << " " << c.warning;
        }
        // `taken` is true when the incoming speaker replaced or merged into the stored one, and
        // also for skip. The "Initialized known speaker" line is only checked for the other modes.
        const bool taken = std::string(c.nameAfter) == "New" || c.mode == Mode::skip;
        if (c.mode != Mode::skip) {
            EXPECT_EQ(contains(lines, "Initialized known speaker: 5 with 1 raw embeddings"), taken)
                << label;
        }
        // The summary counts the one speaker in the list. The next id is 6 only when id 5 was
        // actually taken in, and 1 otherwise.
        EXPECT_EQ(lines.back(), "Initialized with 1 known speakers, next ID will be: " +
                                    std::string(taken && c.mode != Mode::skip ? "6" : "1"))
            << label;
    }
}

TEST(SpeakerManagerTest, InitialisationSetsTheCountersFromTheList) {
    SpeakerManager numbered;
    // A numeric id 7 sets the highest id to 7 and the next to 8, and the next created speaker uses
    // 8.
    numbered.initializeKnownSpeakers({known("7", 0)}, Mode::skip, true);
    EXPECT_EQ(numbered.highestSpeakerId(), 7);
    EXPECT_EQ(numbered.nextSpeakerId(), 8);
    EXPECT_EQ(numbered.assignSpeaker(axis(1), 2.0f)->id(), "8");

    SpeakerManager named;
    // Non-numeric ids leave the counters at 0 and 1.
    named.initializeKnownSpeakers({known("alice", 0), known("bob", 1)}, Mode::skip, true);
    EXPECT_EQ(named.highestSpeakerId(), 0);
    EXPECT_EQ(named.nextSpeakerId(), 1);

    RecordedLog log;
    SpeakerManager sized;
    Speaker wrong("3", std::nullopt, std::vector<float>(128, 1.0f));
    // A 128-long embedding is skipped with a log line and never stored.
    sized.initializeKnownSpeakers({wrong}, Mode::skip, true);
    EXPECT_FALSE(sized.hasSpeaker("3"));
    EXPECT_TRUE(contains(log->messages(), "Skipping speaker 3 - invalid embedding size: 128"));

    // The same id twice in merge mode merges the second into the first.
    SpeakerManager twice;
    twice.initializeKnownSpeakers({known("4", 0, "First"), known("4", 1, "Second")}, Mode::merge,
                                  true);
    // The later copy's name wins.
    EXPECT_EQ(twice.speakerCount(), 1u);
    EXPECT_EQ(twice.getSpeaker("4")->name, "Second");
}

TEST(SpeakerManagerTest, CreationNeverReplacesAStoredSpeaker) {
    SpeakerManager manager;
    manager.initializeKnownSpeakers({known("1", 0, "Kept"), known("2", 1, "Also kept")}, Mode::skip,
                                    true);
    manager.initializeKnownSpeakers({}, Mode::skip, true);  // counters back to 0 and 1
    EXPECT_EQ(manager.nextSpeakerId(), 1);

    // With the next id at 1 but ids 1 and 2 taken, creation skips ahead to 3 instead of replacing
    // either. The counters follow to 3 and 4.
    const auto created = manager.assignSpeaker(axis(5), 2.0f);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "3");
    EXPECT_EQ(manager.getSpeaker("1")->name, "Kept");
    EXPECT_EQ(manager.getSpeaker("2")->name, "Also kept");
    EXPECT_EQ(manager.nextSpeakerId(), 4);
    EXPECT_EQ(manager.highestSpeakerId(), 3);
}

TEST(SpeakerManagerTest, NoSpeakerIsCreatedPastTheLargestId) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    SpeakerManager manager;
    // An id at the int64 maximum sets the highest id to it, but the next id stays at the maximum
    // instead of overflowing, and creation is refused.
    manager.initializeKnownSpeakers({known(std::to_string(largest), 0)}, Mode::skip, true);
    EXPECT_EQ(manager.highestSpeakerId(), largest);
    EXPECT_EQ(manager.nextSpeakerId(), largest);
    EXPECT_FALSE(manager.assignSpeaker(axis(3), 5.0f).has_value());
    EXPECT_EQ(manager.speakerCount(), 1u);

    SpeakerManager nearEnd;
    // A single upsert of maximum − 1 also lifts the next id to the maximum, and creation is
    // refused there too.
    nearEnd.upsertSpeaker(known(std::to_string(largest - 1), 0));
    EXPECT_EQ(nearEnd.nextSpeakerId(), largest);
    EXPECT_FALSE(nearEnd.assignSpeaker(axis(3), 5.0f).has_value());
}

TEST(SpeakerManagerTest, ResetKeepsPermanentSpeakersOnRequest) {
    RecordedLog log;
    SpeakerManager manager;
    manager.upsertSpeaker(known("2", 0, "", true));
    manager.upsertSpeaker(known("5", 1));
    manager.upsertSpeaker(known("x", 2, "", true));
    // reset(true) keeps the permanent speakers and recomputes the counters from the numeric ids
    // left: "2" gives 2 and 3, and "x" adds nothing.
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "x"}));
    EXPECT_EQ(manager.highestSpeakerId(), 2);
    EXPECT_EQ(manager.nextSpeakerId(), 3);
    EXPECT_EQ(log->messages().back(), "Speaker database reset");

    // reset(false) drops every speaker and returns the counters to 0 and 1.
    manager.reset(false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
}

TEST(SpeakerManagerTest, QueriesSortIdsAsText) {
    SpeakerManager manager;
    manager.upsertSpeaker(known("2", 0, "Zed"));
    manager.upsertSpeaker(known("10", 1, "Amy", true));
    manager.upsertSpeaker(known("1", 2, "Bo", true));
    // Ids sort as text, so "10" comes before "2". getCurrentSpeakerNames yields those ids, not the
    // name fields.
    const std::vector<std::string> sorted = {"1", "10", "2"};
    EXPECT_EQ(manager.speakerIds(), sorted);
    EXPECT_EQ(manager.getCurrentSpeakerNames(), sorted);
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"1", "10"}));
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.name == "Zed"; }),
              std::vector<std::string>{"2"});
    EXPECT_EQ(manager.getSpeakerList().size(), 3u);
    EXPECT_EQ(manager.getAllSpeakers().size(), 3u);
    // An unknown id gives an empty optional.
    EXPECT_FALSE(manager.getSpeaker("3").has_value());
}

}  // namespace
}  // namespace sonaveil
