/*
 * Exercises SpeakerManager's maintenance operations: permanence flags, merges, mergeable-pair
 * search, removals, inactivity pruning, upserts, segment reassignment and global statistics. Two
 * helpers build managers from prepared Speaker records. RecordedLog captures the manager's log so
 * tests can compare exact lines, and tests clear it after setup so that only the operation under
 * test is counted. Many checks rely on ids, histories, counters and timestamps staying untouched
 * when an operation is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DiarizationTestSupport.hpp"
#include "sonaveil/diarization/online/SpeakerManager.hpp"

namespace sonaveil {
namespace {

using namespace std::chrono_literals;
using testing::atDistance;
using testing::axis;
using testing::RecordedLog;

using testing::base;

// Builds a speaker named "Name <id>" with both timestamps at base. It adds `entries` history items
// spaced one second apart, so the first and last can be told apart after a merge. updateCount is
// then overwritten with `count`.
Speaker record(const std::string& id, std::size_t axisIndex, bool permanent = false,
               int entries = 0, float duration = 1.0f, std::int64_t count = 1) {
    Speaker speaker(id, "Name " + id, axis(axisIndex), duration, base, base, permanent);
    for (int k = 0; k < entries; ++k) {
        speaker.rawEmbeddings.emplace_back(Uuid(), axis(axisIndex), base + std::chrono::seconds(k));
    }
    speaker.updateCount = count;
    return speaker;
}

// Inserts through upsertSpeaker, so the counters and the "Inserted new speaker" log lines behave
// as for any other insert.
SpeakerManager managerWith(const std::vector<Speaker>& speakers) {
    SpeakerManager manager;
    for (const auto& s : speakers) manager.upsertSpeaker(s);
    return manager;
}

TEST(SpeakerMaintenanceTest, PermanenceFlagsAndTheirLogLines) {
    // The log is attached before setup, so the insert line is the first expected message.
    RecordedLog log;
    SpeakerManager manager = managerWith({record("1", 0)});
    // Marking a speaker permanent leaves updatedAt at base. An id that does not exist only
    // produces a failure line, for both marking and revoking.
    manager.makeSpeakerPermanent("1");
    manager.makeSpeakerPermanent("9");
    EXPECT_TRUE(manager.getSpeaker("1")->isPermanent);
    EXPECT_EQ(manager.getSpeaker("1")->updatedAt, base);
    manager.revokePermanence("1");
    manager.revokePermanence("9");
    EXPECT_FALSE(manager.getSpeaker("1")->isPermanent);
    manager.makeSpeakerPermanent("1");
    // resetPermanentFlags clears the flag but adds no line, so the expected list ends with the
    // second marking.
    manager.resetPermanentFlags();
    EXPECT_FALSE(manager.getSpeaker("1")->isPermanent);

    const auto lines = log->messages();
    const std::vector<std::string> expected = {
        "Inserted new speaker: 1",
        "Marking speaker 1 as permanent.",
        "Failed to mark speaker 9 as permanent (speaker not found).",
        "Revoking permanence from speaker 1.",
        "Failed to revoke permanence from speaker 9 (speaker not found).",
        "Marking speaker 1 as permanent.",
    };
    EXPECT_EQ(lines, expected);
}

TEST(SpeakerMaintenanceTest, MergingSpeakers) {
    SpeakerManager manager =
        managerWith({record("a", 0, false, 10, 3.0f, 4), record("b", 1, false, 5, 2.0f, 2),
                     record("p", 2, true, 1)});
    const auto unchanged = manager.getAllSpeakers();
    // Every call before the real merge is refused: a self-merge, a missing destination, a missing
    // source, and a permanent source with the stop flag set. The speaker count and b's history
    // must be as they were.
    manager.mergeSpeaker("a", "a");
    manager.mergeSpeaker("a", "missing");
    manager.mergeSpeaker("missing", "b");
    manager.mergeSpeaker("p", "b", std::nullopt, true);
    EXPECT_EQ(manager.speakerCount(), 3u);
    EXPECT_EQ(manager.getSpeaker("b")->rawEmbeddings, unchanged.at("b").rawEmbeddings);

    const Speaker a = *manager.getSpeaker("a");
    const Speaker b = *manager.getSpeaker("b");
    // Merging a into b puts the destination's 5 history items first, then a's 10, giving 15.
    // Durations add as 2 + 3 = 5 and update counts as 2 + 4 = 6, while b keeps its own name.
    manager.mergeSpeaker("a", "b");
    EXPECT_FALSE(manager.hasSpeaker("a"));
    const Speaker merged = *manager.getSpeaker("b");
    EXPECT_EQ(merged.rawEmbeddings.size(), 15u);
    EXPECT_EQ(merged.rawEmbeddings.front(), b.rawEmbeddings.front());
    EXPECT_EQ(merged.rawEmbeddings.back(), a.rawEmbeddings.back());
    EXPECT_EQ(merged.duration, 5.0f);
    EXPECT_EQ(merged.updateCount, 6);
    EXPECT_EQ(merged.name, "Name b");
    EXPECT_GT(merged.currentEmbedding[0], 0.1f);  // a's history now counts

    // With the flag false, the permanent source is removed as well. The given name replaces b's,
    // and b's own non-permanent flag is what remains.
    manager.mergeSpeaker("p", "b", "Both", false);  // a permanent source goes when asked
    EXPECT_FALSE(manager.hasSpeaker("p"));
    EXPECT_EQ(manager.getSpeaker("b")->name, "Both");
    EXPECT_FALSE(manager.getSpeaker("b")->isPermanent);
}

TEST(SpeakerMaintenanceTest, MergeablePairsPointAtThePermanentSpeaker) {
    // Builds a speaker from atDistance(0, 1, distance) at the given offset, with no name and the
    // requested permanence.
    const auto close = [](const std::string& id, double distance, bool permanent) {
        Speaker s(id, std::nullopt, atDistance(0, 1, distance), 1.0f, base, base, permanent);
        return s;
    };
    SpeakerManager three =
        managerWith({close("a", 0.0, false), close("b", 0.05, false), close("c", 0.1, false)});
    // At offsets 0.0, 0.05 and 0.1, all three speakers fall within 0.3 of each other, so every one
    // of the three pairs is returned.
    EXPECT_EQ(three.findMergeablePairs(0.3f).size(), 3u);

    RecordedLog log;
    SpeakerManager twoPermanent =
        managerWith({close("a", 0.0, true), close("b", 0.05, true), close("c", 0.1, false)});
    log->clear();
    // With the both-permanent filter on, the a–b pair is dropped and logged once, leaving 2 of the
    // 3 pairs. With the filter off, all 3 come back.
    const auto pairs = twoPermanent.findMergeablePairs(0.3f, true);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(log->messages(), std::vector<std::string>{
                                   "findMergeablePairs: Skipping a and b as both are permanent"});
    EXPECT_EQ(twoPermanent.findMergeablePairs(0.3f, false).size(), 3u);

    struct Case {
        bool aPermanent, bPermanent;
        const char* toMerge;
        const char* destination;
    };
    // When exactly one speaker is permanent, it receives the merge. With neither permanent, b
    // merges into a, and with both permanent, a merges into b.
    for (const Case& c : std::vector<Case>{{false, true, "a", "b"},
                                           {true, false, "b", "a"},
                                           {false, false, "b", "a"},
                                           {true, true, "a", "b"}}) {
        SpeakerManager pair =
            managerWith({close("a", 0.0, c.aPermanent), close("b", 0.05, c.bPermanent)});
        const auto found = pair.findMergeablePairs(0.3f, false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].speakerToMerge, c.toMerge);
        EXPECT_EQ(found[0].destination, c.destination);
    }
    // The threshold is strict and defaults to the manager's.
    SpeakerManager far = managerWith({close("a", 0.0, false), close("b", 0.7, false)});
    EXPECT_TRUE(far.findMergeablePairs().empty());
}

TEST(SpeakerMaintenanceTest, Removals) {
    RecordedLog log;
    SpeakerManager manager = managerWith({record("1", 0, true), record("2", 1)});
    log->clear();
    // Passing true refuses the permanent speaker. The second false call finds the id gone, which
    // gives the third log line.
    manager.removeSpeaker("1", true);
    EXPECT_TRUE(manager.hasSpeaker("1"));
    manager.removeSpeaker("1", false);
    manager.removeSpeaker("1", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    EXPECT_EQ(log->messages(), (std::vector<std::string>{
                                   "Failed to remove speaker: 1 (Speaker is permanent)",
                                   "Removing speaker: 1",
                                   "Failed to remove speaker: 1 (Speaker not found)",
                               }));

    // Inactivity: updated strictly before the cutoff goes; at the cutoff stays.
    SpeakerManager idle =
        managerWith({record("old", 0), record("same", 1), record("perm", 2, true)});
    {
        // Edits a copy so that "old" was last updated one second before base, then writes it back
        // with upsertSpeaker.
        Speaker old = *idle.getSpeaker("old");
        old.updatedAt = base - 1s;
        idle.upsertSpeaker(old);
    }
    log->clear();
    // With the cutoff at base, "old" at base − 1 s goes, "same" at exactly base stays, and "perm"
    // is kept by the flag. Ids come back in text order.
    idle.removeSpeakersInactive(base, true);
    EXPECT_EQ(idle.speakerIds(), (std::vector<std::string>{"perm", "same"}));
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Removing speaker old due to inactivity"});
    // A period of 0 s puts the cutoff at the current time, after base, so "same" goes too. Passing
    // false then removes the permanent speaker as well.
    idle.removeSpeakersInactive(0.0, true);
    EXPECT_EQ(idle.speakerIds(), std::vector<std::string>{"perm"});
    idle.removeSpeakersInactive(0.0, false);
    EXPECT_EQ(idle.speakerCount(), 0u);

    SpeakerManager byName = managerWith({record("1", 0), record("2", 1, true), record("3", 2)});
    log->clear();
    // The predicate selects 1 and 2, but 2 is permanent and kept under the default flag, so only 1
    // is removed and logged.
    byName.removeSpeakers([](const Speaker& s) { return s.id() != "3"; });
    EXPECT_EQ(byName.speakerIds(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Removing speaker 1 based on predicate"});
    // Passing false lets the predicate remove permanent speakers too.
    byName.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(byName.speakerCount(), 0u);
}

TEST(SpeakerMaintenanceTest, InactivityPeriodsBeyondTheClockAreClampedAndNaNIsRefused) {
    using Clock = std::chrono::system_clock;
    constexpr auto year = std::chrono::hours(24 * 365);
    const SpeakerDate now = Clock::now();
    // The clock's first and last instants, a speaker 200 years idle, and a permanent one.
    const std::vector<std::pair<std::string, SpeakerDate>> updated = {
        {"first", Clock::time_point::min()},
        {"last", Clock::time_point::max() - Clock::duration(1)},
        {"old", now - 200 * year},
        {"perm", now - 200 * year},
    };
    // Each case gives the inactivity period in seconds, measured back from now, and the ids
    // expected to survive, in text order.
    struct Case {
        const char* name;
        double seconds;
        std::vector<std::string> kept;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // With a hundred years, the cutoff falls between "old" (200 years back) and now, so "first"
    // and "old" go and "last" stays. "perm" survives every case because keepPermanent is true.
    const std::vector<Case> cases = {
        // A cutoff before the clock's first instant: nobody was updated before it.
        {"far past", 1e300, {"first", "last", "old", "perm"}},
        {"infinite past", inf, {"first", "last", "old", "perm"}},
        // A cutoff after the clock's last instant: everybody was.
        {"far future", -1e300, {"perm"}},
        {"infinite future", -inf, {"perm"}},
        {"a hundred years", 100.0 * 365 * 24 * 3600, {"last", "perm"}},
        {"not a number", std::nan(""), {"first", "last", "old", "perm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedLog log;
        SpeakerManager manager;
        for (std::size_t i = 0; i < updated.size(); ++i) {
            // Each speaker gets its own axis index, and only "perm" is permanent. updatedAt is
            // overwritten before insertion so the clock's extreme instants can be stored.
            Speaker speaker = record(updated[i].first, i, updated[i].first == "perm");
            speaker.updatedAt = updated[i].second;
            manager.upsertSpeaker(speaker);
        }
        // Clearing after the inserts leaves only the lines written by the removal itself.
        log->clear();
        manager.removeSpeakersInactive(c.seconds, true);
        EXPECT_EQ(manager.speakerIds(), c.kept);
        // A NaN period removes nobody and logs exactly one error-level line instead of any
        // per-speaker removal lines.
        if (std::isnan(c.seconds)) {
            const auto lines = log->lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].type, SystemLogType::error);
            EXPECT_EQ(lines[0].message, "Invalid inactivity period: nan seconds");
        }
    }
}

TEST(SpeakerMaintenanceTest, UpsertsRaiseCountersOnInsertOnly) {
    RecordedLog log;
    SpeakerManager manager;
    // Initialising from a list holding id "4" sets nextSpeakerId to 5.
    manager.initializeKnownSpeakers({record("4", 0)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.nextSpeakerId(), 5);
    log->clear();

    const std::vector<float> loud = {3.0f, 4.0f};
    // Inserting id 12 lifts the counters to 12 and 13. The name falls back to the id, and the
    // embedding {3, 4} is stored normalised as {3/5, 4/5} = {0.6, 0.8}. The given update count 9
    // is kept.
    manager.upsertSpeaker("12", std::nullopt, loud, 2.0f, {}, 9, std::nullopt, std::nullopt, false);
    EXPECT_EQ(manager.nextSpeakerId(), 13);
    EXPECT_EQ(manager.highestSpeakerId(), 12);
    const Speaker inserted = *manager.getSpeaker("12");
    EXPECT_EQ(inserted.name, "12");
    EXPECT_EQ(inserted.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(inserted.updateCount, 9);

    // A lower id (3) inserts without lowering either counter.
    manager.upsertSpeaker("3", "Three", axis(0), 1.0f, {}, 1, base, base, false);
    EXPECT_EQ(manager.nextSpeakerId(), 13);
    EXPECT_EQ(manager.highestSpeakerId(), 12);

    manager.makeSpeakerPermanent("4");
    const std::vector<RawEmbedding> history(60, RawEmbedding(Uuid(), axis(1), base));
    // Updating permanent speaker 4 replaces the embedding, duration, 60-item history, count and
    // updatedAt with the given values. createdAt is not replaced, a null name keeps "Name 4", and
    // the false permanence argument does not clear the flag.
    manager.upsertSpeaker("4", std::nullopt, loud, 7.0f, history, 42, base - 10s, base, false);
    const Speaker updated = *manager.getSpeaker("4");
    EXPECT_EQ(updated.currentEmbedding, loud);  // an update stores the embedding as given
    EXPECT_EQ(updated.duration, 7.0f);
    EXPECT_EQ(updated.rawEmbeddings.size(), 60u);
    EXPECT_EQ(updated.updateCount, 42);
    EXPECT_EQ(updated.updatedAt, base);
    EXPECT_NE(updated.createdAt, base - 10s);
    EXPECT_EQ(updated.name, "Name 4");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(manager.nextSpeakerId(), 13);

    // Only the two insert lines and the final update line are pinned, so the marking line between
    // them is not checked.
    const auto lines = log->messages();
    EXPECT_EQ(lines[0], "Inserted new speaker: 12");
    EXPECT_EQ(lines[1], "Inserted new speaker: 3");
    EXPECT_EQ(lines.back(), "Updated existing speaker: 4");
}

TEST(SpeakerMaintenanceTest, ReassigningASegment) {
    RecordedLog log;
    SpeakerManager manager = managerWith({record("1", 0, false, 3), record("2", 1, false, 1)});
    const Speaker source = *manager.getSpeaker("1");
    const RawEmbedding moving = source.rawEmbeddings[1];
    log->clear();

    // Each refusal returns false and leaves the histories alone: an unknown destination, an
    // unknown source, a segment id the source does not hold, and a move onto the same speaker.
    EXPECT_FALSE(manager.reassignSegment(moving.segmentId(), "1", "9"));
    EXPECT_FALSE(manager.reassignSegment(moving.segmentId(), "9", "2"));
    const Uuid stranger;
    EXPECT_FALSE(manager.reassignSegment(stranger, "1", "2"));
    EXPECT_FALSE(manager.reassignSegment(moving.segmentId(), "1", "1"));
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings, source.rawEmbeddings);

    // A successful move appends the entry to the destination's history and drops it from the
    // source: 3 − 1 = 2 and 1 + 1 = 2. The source's current embedding and duration stay as they
    // were.
    EXPECT_TRUE(manager.reassignSegment(moving.segmentId(), "1", "2"));
    const Speaker from = *manager.getSpeaker("1");
    const Speaker to = *manager.getSpeaker("2");
    EXPECT_EQ(from.rawEmbeddings.size(), 2u);
    EXPECT_EQ(to.rawEmbeddings.size(), 2u);
    EXPECT_EQ(to.rawEmbeddings.back(), moving);
    EXPECT_EQ(from.currentEmbedding, source.currentEmbedding);
    EXPECT_EQ(from.duration, source.duration);

    const std::string id = moving.segmentId().uuidString();
    const auto lines = log->messages();
    // Five lines are expected: the three refusals quoted below, one more entry, and the success
    // line. The fourth line is left unchecked.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "One or both speakers not found: from=1, to=9");
    EXPECT_EQ(lines[1], "One or both speakers not found: from=9, to=2");
    EXPECT_EQ(lines[2], "Segment " + stranger.uuidString() + " not found in speaker 1");
    EXPECT_EQ(lines[4], "Reassigned segment " + id + " from 1 to 2");
}

TEST(SpeakerMaintenanceTest, GlobalStatistics) {
    RecordedLog log;
    SpeakerManager empty;
    // An empty manager reports zero speakers and zero confidence, and writes no summary line.
    const auto none = empty.getGlobalSpeakerStats();
    EXPECT_EQ(none.totalSpeakers, 0);
    EXPECT_EQ(none.averageConfidence, 0.0f);
    EXPECT_TRUE(log->messages().empty());

    SpeakerManager manager =
        managerWith({record("1", 0, false, 0, 1.0f, 5), record("2", 1, false, 0, 2.0f, 10),
                     record("3", 2, false, 0, 3.0f, 30)});
    log->clear();
    // Durations add as 1 + 2 + 3 = 6. speakersWithHistory is 0 because each record was built with
    // no history entries. The summary line prints the duration with one decimal place.
    const auto stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 3);
    EXPECT_EQ(stats.totalDuration, 6.0f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 0);
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Global stats - Speakers: 3, Duration: "
                                                        "6.0s, Avg confidence: 1.50, With "
                                                        "history: 0"});
}

}  // namespace
}  // namespace sonaveil
