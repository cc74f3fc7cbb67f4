/*
 * Checks the Speaker type and its SendableSpeaker summary: construction defaults and
 * normalisation, identity and hashing, numeric summary ids, JSON encoding and decoding errors, and
 * the methods that append, remove, average and merge raw embeddings. Histories carry timestamps
 * one second apart from base, so secondsOf shows which entries a cap kept and in what order.
 * Several tests copy a speaker before a call and compare fields afterwards to show that rejected
 * input changes nothing, updatedAt and updateCount included.
 */
#include "sonaveil/diarization/online/Speaker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DiarizationTestSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

using namespace std::chrono_literals;
using testing::axis;

using testing::base;
using testing::secondsOf;

// A fresh segment id and an embedding along one axis, stamped at base plus the offset.
RawEmbedding entryAt(std::chrono::seconds offset, std::size_t axisIndex = 0) {
    return RawEmbedding(Uuid(), axis(axisIndex), base + offset);
}

// A speaker whose history holds `count` entries stamped base + first, base + first + 1, ...
Speaker withHistory(const std::string& id, int count, int first = 0) {
    // Pushing straight into rawEmbeddings skips addRawEmbedding, so withHistory("2", 60) really
    // holds 60 entries for the decoding test; axes cycle through 0 to 7.
    Speaker speaker(id, std::nullopt, axis(0));
    for (int k = 0; k < count; ++k) {
        speaker.rawEmbeddings.push_back(entryAt(std::chrono::seconds(first + k), k % 8));
    }
    return speaker;
}

// Half-open in either direction: range(1, 50) is 1 to 49 and range(129, 99, -1) is 129 down to
// 100.
std::vector<int> range(int from, int to, int step = 1) {
    std::vector<int> out;
    for (int v = from; step > 0 ? v < to : v > to; v += step) out.push_back(v);
    return out;
}

TEST(SpeakerTest, ConstructionFillsMissingValuesAndNormalises) {
    // A default speaker gets a 36-character UUID string as its id, the same string as its name,
    // equal creation and update times, an update count of 1 and no history.
    const Speaker anonymous;
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_TRUE(Uuid::fromString(anonymous.id()).has_value());
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());

    // A missing name falls back to the id, and the embedding is scaled to unit length: {3, 4} has
    // length 5, giving 0.6 and 0.8. A zero vector is kept as zeros.
    const Speaker named("7", std::nullopt, {3.0f, 4.0f});
    EXPECT_EQ(named.name, "7");
    EXPECT_FLOAT_EQ(named.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(named.currentEmbedding[1], 0.8f);
    EXPECT_EQ(Speaker("z", "Z", {0.0f, 0.0f}).currentEmbedding, (std::vector<float>{0.0f, 0.0f}));
}

TEST(SpeakerTest, IdentityIsTheIdForSpeakersAndIdWithNameForSummaries) {
    // Speakers compare and hash by id alone, so different names and embeddings still match.
    const Speaker a("1", "Alice", axis(0));
    const Speaker b("1", "Bob", axis(1));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));

    // Summaries with different names compare unequal yet hash alike, so their hash uses only the
    // id, and equal summaries still hash equally.
    const SendableSpeaker s1(4, "Alice", 1.0f, {}, base, base);
    const SendableSpeaker s2(4, "Bob", 1.0f, {}, base, base);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(s1), std::hash<SendableSpeaker>{}(s2));
}

TEST(SpeakerTest, SummaryIdsAreNumericIdsOrNonNegativeHashes) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> value;  // none: derived from the hash
    };
    // A summary id is the speaker id read as a whole signed 64-bit integer, with an optional
    // leading + allowed; an empty string, a lone sign, extra characters before or after, or one
    // past the largest value falls back to a non-negative hash.
    const std::vector<Case> cases = {
        {"12", 12},
        {"+7", 7},
        {"-3", -3},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        // The remaining summary fields are copied from the speaker.
        const Speaker speaker(c.id, "n", axis(0), 2.5f);
        const SendableSpeaker summary(speaker);
        if (c.value) {
            EXPECT_EQ(summary.id(), *c.value) << c.id;
        } else {
            EXPECT_GE(summary.id(), 0) << c.id;
        }
        EXPECT_EQ(summary.name(), "n");
        EXPECT_EQ(summary.duration(), 2.5f);
        EXPECT_EQ(summary.mainEmbedding(), speaker.currentEmbedding);
        EXPECT_EQ(summary.createdAt(), speaker.createdAt);
    }
    // The one hash value without an absolute value still gives a non-negative id.
    EXPECT_GE(SendableSpeaker::nonNegative(std::numeric_limits<std::int64_t>::min()), 0);
    EXPECT_EQ(SendableSpeaker::nonNegative(-42), 42);

    // An empty name labels the summary by its number; otherwise the name is the label.
    EXPECT_EQ(SendableSpeaker(5, "", 0, {}, base, base).label(), "Speaker #5");
    EXPECT_EQ(SendableSpeaker(5, "Ana", 0, {}, base, base).label(), "Ana");
}

TEST(SpeakerTest, JsonRoundTripKeepsEveryFieldAsStored) {
    // Every field is set away from its default, and updateCount and the embedding are changed
    // after construction, to show that decoding keeps each exactly as written.
    Speaker speaker("3", "Speaker 3", axis(2), 4.25f, base, base + 90s, true);
    speaker.updateCount = 17;
    speaker.rawEmbeddings.push_back(RawEmbedding::stored(Uuid(), {0.5f, 0.25f}, base + 1500ms));
    speaker.currentEmbedding = {0.1f, 3.0f};  // not unit length: stored as is

    const std::string text = speaker.toJson();
    const auto parsed = nlohmann::ordered_json::parse(text);
    // ordered_json keeps document order, so these keys fix the order in which toJson writes them.
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration",
                                              "createdAt", "updatedAt", "updateCount",
                                              "rawEmbeddings", "isPermanent"}));
    // Timestamps are written as plain numbers of seconds, and segment ids as UUID strings.
    EXPECT_DOUBLE_EQ(parsed["createdAt"].get<double>(), 1'700'000'000.0 - 978'307'200.0);
    EXPECT_EQ(parsed["rawEmbeddings"][0]["segmentId"],
              speaker.rawEmbeddings[0].segmentId().uuidString());

    // The non-unit currentEmbedding decodes unchanged, not renormalised.
    const Speaker decoded = Speaker::fromJson(text);
    EXPECT_EQ(decoded.id(), "3");
    EXPECT_EQ(decoded.name, "Speaker 3");
    EXPECT_EQ(decoded.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(decoded.duration, 4.25f);
    EXPECT_EQ(decoded.createdAt, speaker.createdAt);
    EXPECT_EQ(decoded.updatedAt, speaker.updatedAt);
    EXPECT_EQ(decoded.updateCount, 17);
    EXPECT_EQ(decoded.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_TRUE(decoded.isPermanent);

    const RawEmbedding entry = speaker.rawEmbeddings[0];
    EXPECT_EQ(RawEmbedding::fromJson(entry.toJson()), entry);
}

TEST(SpeakerTest, DecodingNamesTheMissingOrMistypedKey) {
    // Starts from a valid one-entry document; each case removes one key or gives it a wrongly
    // typed value, at the top level or in the first history entry, and the DecodingError must
    // quote that key.
    const auto good = nlohmann::ordered_json::parse(withHistory("1", 1).toJson());
    struct Case {
        std::string key;
        bool inHistory;
        nlohmann::ordered_json value;  // null: remove the key
    };
    const std::vector<Case> cases = {
        {"id", false, nullptr},
        {"id", false, 5},
        {"name", false, nullptr},
        {"currentEmbedding", false, "x"},
        {"currentEmbedding", false, {1, "a"}},
        {"duration", false, "long"},
        {"createdAt", false, nullptr},
        {"updatedAt", false, "today"},
        {"updateCount", false, 1.5},
        {"rawEmbeddings", false, 3},
        {"isPermanent", false, 1},
        {"segmentId", true, "not-a-uuid"},
        {"segmentId", true, nullptr},
        {"embedding", true, nullptr},
        {"timestamp", true, "noon"},
    };
    for (const auto& c : cases) {
        auto doc = good;
        // inHistory picks the first rawEmbeddings object as the one to alter.
        auto& object = c.inHistory ? doc["rawEmbeddings"][0] : doc;
        if (c.value.is_null()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        try {
            Speaker::fromJson(doc.dump());
            // Reached only if decoding accepted the broken document.
            ADD_FAILURE() << "decoded without " << c.key;
        } catch (const DecodingError& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + c.key + "\""), std::string::npos)
                << e.what();
        }
    }
    // Text that is not valid JSON also throws DecodingError.
    EXPECT_THROW(Speaker::fromJson("[1"), DecodingError);
    // Unknown keys are ignored.
    auto extra = good;
    extra["colour"] = "green";
    EXPECT_NO_THROW(Speaker::fromJson(extra.dump()));
}

TEST(SpeakerTest, NearSilentEmbeddingsChangeNothing) {
    // updatedAt is pinned to base so that any change from a later call would show.
    Speaker speaker = withHistory("1", 2);
    speaker.updatedAt = base;
    const Speaker before = speaker;
    // Both entries fail the quality checks: an all-zero vector, and a stored one of magnitude
    // about 0.0707.
    const std::vector<RawEmbedding> silent = {
        RawEmbedding(Uuid(), std::vector<float>(256, 0.0f), base),
        RawEmbedding::stored(Uuid(), {0.05f, 0.05f}, base),  // sum of squares 0.005
    };
    for (const auto& entry : silent) speaker.addRawEmbedding(entry);
    // An update with a zero vector is rejected before it adds duration or raises the count.
    speaker.updateMainEmbedding(3.0f, std::vector<float>(256, 0.0f), Uuid(), 0.9f);

    EXPECT_EQ(speaker.rawEmbeddings, before.rawEmbeddings);
    EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(speaker.updatedAt, base);
    EXPECT_EQ(speaker.duration, before.duration);
    EXPECT_EQ(speaker.updateCount, before.updateCount);
}

TEST(SpeakerTest, AppendsKeepTheHistoryAtItsCapOrAtAStoredLongerLength) {
    // Stamped 0 to 49; appending at 100 drops second 0.
    Speaker full = withHistory("1", 50);
    full.addRawEmbedding(entryAt(100s));
    EXPECT_EQ(secondsOf(full.rawEmbeddings), [] {
        auto v = range(1, 50);
        v.push_back(100);
        return v;
    }());

    // A decoded 60-entry history is not cut to 50 on the next append: it drops only its oldest
    // entry, second 0, stays at 60 and ends with the new entry.
    const Speaker decoded = Speaker::fromJson(withHistory("2", 60).toJson());
    Speaker longer = decoded;
    longer.addRawEmbedding(entryAt(100s));
    EXPECT_EQ(longer.rawEmbeddings.size(), 60u);
    EXPECT_EQ(secondsOf(longer.rawEmbeddings).front(), 1);
    EXPECT_EQ(secondsOf(longer.rawEmbeddings).back(), 100);
}

TEST(SpeakerTest, TheMeanUsesEntriesOfTheFirstEntrysLength) {
    // The first entry is 256 long, so the 128-long axis-1 entry is skipped; the mean of axes 0 and
    // 2 normalises to sqrt(0.5) in each, leaving index 1 at zero.
    Speaker speaker("1", std::nullopt, axis(5));
    speaker.rawEmbeddings = {RawEmbedding(Uuid(), axis(0), base),
                             RawEmbedding(Uuid(), axis(1, 1.0f, 128), base),
                             RawEmbedding(Uuid(), axis(2), base)};
    speaker.recalculateMainEmbedding();
    ASSERT_EQ(speaker.currentEmbedding.size(), 256u);
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[2], std::sqrt(0.5f), 1e-6);
    EXPECT_EQ(speaker.currentEmbedding[1], 0.0f);

    // An empty first entry leaves nothing to average: the embedding stays axis(5) and updatedAt is
    // not touched.
    Speaker firstEmpty("2", std::nullopt, axis(5));
    firstEmpty.updatedAt = base;
    firstEmpty.rawEmbeddings = {RawEmbedding::stored(Uuid(), {}, base),
                                RawEmbedding(Uuid(), axis(0), base)};
    firstEmpty.recalculateMainEmbedding();
    EXPECT_EQ(firstEmpty.currentEmbedding, axis(5));
    EXPECT_EQ(firstEmpty.updatedAt, base);
}

TEST(SpeakerTest, UpdatingTheMainEmbeddingBlendsOnlyEqualLengths) {
    // An empty history: the one new entry is the mean, and n blended with n is n.
    Speaker fresh("1", std::nullopt, axis(0));
    // The duration becomes 1.5 and the count rises from 1 to 2.
    fresh.updateMainEmbedding(1.5f, axis(1, 3.0f), Uuid(), 0.9f);
    EXPECT_EQ(fresh.currentEmbedding, axis(1));
    EXPECT_EQ(fresh.rawEmbeddings.size(), 1u);
    EXPECT_EQ(fresh.duration, 1.5f);
    EXPECT_EQ(fresh.updateCount, 2);

    // History [axis 0]; a new axis-1 embedding: mean (a0 + a1)/2 normalised, blended 0.9/0.1.
    Speaker blended("2", std::nullopt, axis(0));
    blended.rawEmbeddings.push_back(RawEmbedding(Uuid(), axis(0), base));
    blended.updateMainEmbedding(1.0f, axis(1), Uuid(), 0.9f);
    // Worked through: half is about 0.7071, so x is about 0.6364 and y about 0.7364; their length
    // is about 0.9733, giving about 0.654 and 0.757. The previous main embedding, axis 0, does not
    // enter the blend: 0.9 goes to the recalculated mean and 0.1 to the new embedding.
    const float half = std::sqrt(0.5f);
    const float x = 0.9f * half, y = 0.9f * half + 0.1f;
    const float norm = std::sqrt(x * x + y * y);
    EXPECT_NEAR(blended.currentEmbedding[0], x / norm, 1e-6);
    EXPECT_NEAR(blended.currentEmbedding[1], y / norm, 1e-6);

    // Another length: appended and recalculated from the history (whose first entry sets the
    // length), no blend.
    Speaker shorter("3", std::nullopt, {1.0f, 0.0f});
    shorter.rawEmbeddings.push_back(RawEmbedding(Uuid(), {0.0f, 2.0f}, base));
    // The 256-long new entry differs from the 2-long history head, so the mean uses {0, 2} alone
    // and normalises to {0, 1}.
    shorter.updateMainEmbedding(2.0f, axis(1), Uuid(), 0.9f);
    EXPECT_EQ(shorter.currentEmbedding, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(shorter.rawEmbeddings.size(), 2u);
    EXPECT_EQ(shorter.rawEmbeddings.back().embedding(), axis(1));
    EXPECT_EQ(shorter.duration, 2.0f);
    EXPECT_EQ(shorter.updateCount, 2);
}

TEST(SpeakerTest, RemovingAnEntryRecalculatesOrLeavesTheSpeakerAlone) {
    Speaker speaker("1", std::nullopt, axis(3));
    const RawEmbedding only = entryAt(1s, 0);
    speaker.rawEmbeddings.push_back(only);
    const Speaker before = speaker;

    // An unknown segment id returns nothing and leaves both the history and updatedAt unchanged.
    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid()).has_value());
    EXPECT_EQ(speaker.rawEmbeddings, before.rawEmbeddings);
    EXPECT_EQ(speaker.updatedAt, before.updatedAt);

    // Removing the last entry returns it but leaves the main embedding as it was, with an empty
    // history left to average.
    EXPECT_EQ(speaker.removeRawEmbedding(only.segmentId()), only);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.currentEmbedding, axis(3));
}

TEST(SpeakerTest, MergingJoinsHistoriesAndKeepsTheNewestFifty) {
    // 30 + 30 overflow: the 50 newest, newest first.
    Speaker a = withHistory("a", 30, 0);
    const Speaker b = withHistory("b", 30, 100);
    a.updateCount = 3;
    a.duration = 1.0f;
    Speaker bWithCount = b;
    bWithCount.updateCount = 4;
    bWithCount.duration = 2.0f;
    // Counts and durations add, 3 + 4 = 7 and 1.0 + 2.0 = 3.0; the history keeps 129 down to 100
    // and then 29 down to 10, and with no name given the name stays "a".
    a.mergeWith(bWithCount);
    auto expected = range(129, 99, -1);
    for (int s : range(29, 9, -1)) expected.push_back(s);
    EXPECT_EQ(secondsOf(a.rawEmbeddings), expected);
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.updateCount, 7);
    EXPECT_EQ(a.duration, 3.0f);

    // 20 + 20 fit: both histories in their order, this speaker's first; a name replaces.
    Speaker c = withHistory("c", 20, 0);
    // The given name replaces this speaker's name, while the id stays "c".
    c.mergeWith(withHistory("d", 20, 100), "Carol");
    auto joined = range(0, 20);
    for (int s : range(100, 120)) joined.push_back(s);
    EXPECT_EQ(secondsOf(c.rawEmbeddings), joined);
    EXPECT_EQ(c.name, "Carol");
    EXPECT_EQ(c.id(), "c");
}

TEST(SpeakerTest, AnAppendAfterAnOverflowingMergeDropsTheOldestEntry) {
    Speaker a = withHistory("a", 30, 0);
    a.mergeWith(withHistory("b", 30, 100));  // newest first: 129 ... 100, 29 ... 10
    // The history now starts at 129, yet the append drops the entry with the oldest timestamp,
    // second 10, rather than the front one, and puts 200 at the back, keeping 50 entries.
    a.addRawEmbedding(entryAt(200s));
    const auto seconds = secondsOf(a.rawEmbeddings);
    EXPECT_EQ(seconds.size(), 50u);
    EXPECT_EQ(std::count(seconds.begin(), seconds.end(), 129), 1);  // the newest stays
    EXPECT_EQ(std::count(seconds.begin(), seconds.end(), 10), 0);   // the oldest goes
    EXPECT_EQ(seconds.back(), 200);
}

TEST(SpeakerTest, UpdateCountsStopAtTheEndOfTheRange) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    Speaker a("a", std::nullopt, axis(0));
    a.updateCount = largest;
    Speaker b("b", std::nullopt, axis(0));
    b.updateCount = 5;
    // Adding 5 to the largest value would overflow, so the count stays at the largest value, both
    // on merge and on the update below.
    a.mergeWith(b);
    EXPECT_EQ(a.updateCount, largest);
    a.updateMainEmbedding(1.0f, axis(1), Uuid(), 0.9f);
    EXPECT_EQ(a.updateCount, largest);
}

}  // namespace
}  // namespace sonaveil
