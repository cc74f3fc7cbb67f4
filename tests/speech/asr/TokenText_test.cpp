/*
 * Tests AsrManager's token helpers on a manager that has a vocabulary but no models. They cover
 * joining pieces into text, the confidence fallback rules, token timings with the
 * TDT_EMISSION_DELAY_FRAMES variable, and removing repeated tokens at a chunk seam. EmissionDelay
 * sets or clears that variable for one scope, so each timing case starts from a known value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "sonaveil/asr/AsrManager.hpp"

namespace sonaveil::test {
namespace {

const std::string kMark = "\xE2\x96\x81";

// Every model is null, so only helpers that need the vocabulary alone can be exercised.
AsrManager managerWithVocabulary(AsrModels::Vocabulary vocabulary) {
    return AsrManager(ASRConfig::defaultConfig(),
                      AsrModels(nullptr, nullptr, nullptr, nullptr, nullptr, {},
                                std::move(vocabulary), AsrModelVersion::v3));
}

// Sets TDT_EMISSION_DELAY_FRAMES for one scope.
class EmissionDelay {
  public:
    // Changes the process environment. A null value clears the variable, and the destructor always
    // clears it, so the next case starts unset.
    explicit EmissionDelay(const char* value) {
        if (value) {
            ::setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
        } else {
            ::unsetenv("TDT_EMISSION_DELAY_FRAMES");
        }
    }
    ~EmissionDelay() { ::unsetenv("TDT_EMISSION_DELAY_FRAMES"); }
};

TEST(TokenTextTest, JoinsPiecesAndTurnsMarkersIntoSpaces) {
    const auto manager = managerWithVocabulary({{1, kMark + "hel"},
                                                {2, "lo"},
                                                {3, kMark + "world"},
                                                {4, ""},
                                                {5, kMark + "a"},
                                                {6, kMark + "b"},
                                                {7, "x\n"},
                                                {8, "\t" + kMark}});
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Unknown ids and empty pieces add nothing, and markers become spaces with the leading one
    // dropped ({5, 4, 99, 6} gives "a b").
    for (const auto& c : std::vector<Case>{{{}, ""},
                                           {{1, 2, 3}, "hello world"},
                                           {{99, 98}, ""},
                                           {{5, 4, 99, 6}, "a b"},
                                           {{8, 7, 8}, "x\n"}}) {
        EXPECT_EQ(manager.convertTokensToText(c.ids), c.text);
    }
}

// The first argument is compared against the list length. The mean (0.9 + 0.8 + 1.0) / 3 = 0.9 is
// kept and a mean of 0.05 is raised to 0.1. The flag, like a NaN, gives 0.1, while a count
// mismatch or a zero count gives 0.5.
TEST(TokenTextTest, ConfidenceIsTheCappedMeanOrAFallback) {
    const auto manager = managerWithVocabulary({});
    const std::vector<float> three = {0.9f, 0.8f, 1.0f};
    EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, three), 0.9f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, std::vector<float>{0.05f, 0.05f}), 0.1f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(3, true, three), 0.1f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, std::vector<float>{0.9f, 0.8f}), 0.5f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(0, false, {}), 0.5f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(
                        1, false, std::vector<float>{std::numeric_limits<float>::quiet_NaN()}),
                    0.1f);
}

TEST(TokenTextTest, TimingsFollowFramesAndTheEmissionDelay) {
    const auto manager = managerWithVocabulary({{1, kMark + "hi"}, {2, "x"}});
    const std::vector<int> ids = {1, 2};
    const std::vector<int> frames = {10, 20};
    const std::vector<float> confidences = {0.5f, 0.7f};
    struct Case {
        const char* delay;
        std::vector<int> durations;
        double start0, end0, start1, end1;
    };
    // Start is (frame − delay) × 0.08 s with a delay of 1 when the variable is unset, unparsable
    // or out of range (frame 10 gives 0.72; "0" gives 0.80; "-2" gives 0.96). A token ends where
    // the next starts, and the last one lasts one frame. Duration 3 gives 0.72 + 0.24 = 0.96, and
    // duration 0 still lasts one frame.
    const std::vector<Case> cases = {
        {nullptr, {}, 0.72, 1.52, 1.52, 1.60},
        {"0", {}, 0.80, 1.60, 1.60, 1.68},
        {"abc", {}, 0.72, 1.52, 1.52, 1.60},
        {"-2", {}, 0.96, 1.76, 1.76, 1.84},
        {"+1", {}, 0.72, 1.52, 1.52, 1.60},
        {"99999999999999999999", {}, 0.72, 1.52, 1.52, 1.60},  // out of range: 1
        {nullptr, {3, 0}, 0.72, 0.96, 1.52, 1.60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay ? c.delay : "unset");
        EmissionDelay delay(c.delay);
        const auto t = manager.createTokenTimings(ids, frames, confidences, c.durations);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_NEAR(t[0].startTime, c.start0, 1e-9);
        EXPECT_NEAR(t[0].endTime, c.end0, 1e-9);
        EXPECT_NEAR(t[1].startTime, c.start1, 1e-9);
        EXPECT_NEAR(t[1].endTime, c.end1, 1e-9);
        EXPECT_EQ(t[0].token, " hi") << "not trimmed";
        EXPECT_EQ(t[0].confidence, 0.5f);
    }
    EmissionDelay unset(nullptr);
    // Frame 0 does not start before the recording; unknown ids get a placeholder text.
    auto t = manager.createTokenTimings(std::vector<int>{9}, std::vector<int>{0},
                                        std::vector<float>{1}, {});
    // With a delay of 1, frame 0 would start at −0.08, so the start is floored at 0.
    EXPECT_EQ(t[0].startTime, 0.0);
    EXPECT_EQ(t[0].token, "token_9");
    // Out-of-order input comes back in frame order.
    t = manager.createTokenTimings(std::vector<int>{2, 1}, std::vector<int>{20, 10},
                                   std::vector<float>{0.7f, 0.5f}, {});
    EXPECT_EQ(t[0].tokenId, 1);
    EXPECT_NEAR(t[0].endTime, 1.52, 1e-9);
    // Mismatched lists give nothing; a short durations list shortens the output.
    EXPECT_TRUE(manager.createTokenTimings(ids, std::vector<int>{10}, confidences, {}).empty());
    EXPECT_TRUE(manager.createTokenTimings(ids, frames, std::vector<float>{1}, {}).empty());
    // A single duration for two tokens yields only one timing.
    EXPECT_EQ(manager.createTokenTimings(ids, frames, confidences, std::vector<int>{2}).size(), 1u);
}

TEST(TokenTextTest, RemovesTokensRepeatedAtASeam) {
    const auto manager = managerWithVocabulary({});
    struct Case {
        std::vector<int> previous, current;
        int maxOverlap;
        std::vector<int> kept;
        int removed;
    };
    // A repeated run is removed even when it is longer than maxOverlap ({6, 7} with a limit of 1).
    // Overlaps can start after a differing first token ({9, 3, 4} goes). Not every single repeat
    // counts: 4 followed by {4, 9} stays.
    const std::vector<Case> cases = {
        {{5, 6, 7}, {6, 7, 8}, 4, {8}, 2},       {{5, 6, 7}, {6, 7, 8}, 1, {8}, 2},
        {{1, 2, 3, 4}, {9, 3, 4, 5}, 4, {5}, 3}, {{1, 7883}, {7883, 9}, 4, {9}, 1},
        {{1, 4}, {4, 9}, 4, {4, 9}, 0},          {{}, {1, 2}, 4, {1, 2}, 0},
    };
    for (const auto& c : cases) {
        const auto [kept, removed] =
            manager.removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(removed, c.removed);
    }
}

}  // namespace
}  // namespace sonaveil::test
