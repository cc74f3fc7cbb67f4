#include "sonaveil/diarization/online/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonaveil {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

TEST(DiarizationDERTest, ScoresOnTheFrameGrid) {
    struct Case {
        const char* name;
        Segments ref, hyp;
        double collar;
        double der, miss, falseAlarm, confusion, total;
        std::map<std::string, std::string> mapping;
    };
    const std::vector<Case> cases = {
        {"identical with other labels",
         {{"A", 0, 1}, {"B", 1, 2}},
         {{"x", 0, 1}, {"y", 1, 2}},
         0,
         0,
         0,
         0,
         0,
         2,
         {{"x", "A"}, {"y", "B"}}},
        {"empty hypothesis", {{"A", 0, 1}}, {}, 0, 1, 1, 0, 0, 1, {}},
        {"empty reference", {}, {{"x", 0, 0.5}, {"y", 1, 1.25}}, 0, 0, 0, 0.75, 0, 0, {}},
        {"both empty", {}, {}, 0, 0, 0, 0, 0, 0, {}},
        // Two reference speakers at once for 0.5 s, one hypothesis speaker.
        {"overlapping reference",
         {{"A", 0, 1}, {"B", 0.5, 1}},
         {{"x", 0, 1}},
         0,
         0.5 / 1.5,
         0.5,
         0,
         0,
         1.5,
         {{"x", "A"}}},
        // y never overlaps a reference speaker: unmapped, all false alarm.
        {"unmapped hypothesis speaker",
         {{"A", 0, 1}},
         {{"x", 0, 1}, {"y", 2, 2.5}},
         0,
         0.5,
         0,
         0.5,
         0,
         1,
         {{"x", "A"}}},
        // x maps to A; in B's second x speaks for B: confusion.
        {"confusion", {{"A", 0, 1}, {"B", 1, 2}}, {{"x", 0, 2}}, 0, 0.5, 0, 0, 1, 2, {{"x", "A"}}},
        {"inverted segments count for nothing",
         {{"A", 0, 1}, {"A", 3, 2}},
         {{"x", 0, 1}, {"y", 5, 4}},
         0,
         0,
         0,
         0,
         0,
         1,
         {{"x", "A"}}},
        // With a 0.5 s collar the 0.25 s around 0 and 1 are not scored: frames 25 ... 74 remain.
        {"collar", {{"A", 0, 1}}, {{"x", 0.5, 1}}, 0.5, 0.25 / 0.5, 0.25, 0, 0, 0.5, {{"x", "A"}}},
    };
    for (const auto& c : cases) {
        const DERResult r = DiarizationDER::compute(c.ref, c.hyp, 0.01, c.collar);
        EXPECT_NEAR(r.der, c.der, 1e-9) << c.name;
        EXPECT_NEAR(r.miss, c.miss, 1e-9) << c.name;
        EXPECT_NEAR(r.falseAlarm, c.falseAlarm, 1e-9) << c.name;
        EXPECT_NEAR(r.confusion, c.confusion, 1e-9) << c.name;
        EXPECT_NEAR(r.totalRefSpeech, c.total, 1e-9) << c.name;
        EXPECT_EQ(r.mapping, c.mapping) << c.name;
    }
}

TEST(DiarizationDERTest, BoundariesRoundToTheNearestFrameWithHalvesDown) {
    // 0.25 s at a step of 0.1 s: 2.5 frames rounds down to frame 2; 0.35 s to frame 3 (3.5 down).
    const auto r = DiarizationDER::compute({{"A", 0.25, 0.35}}, {}, 0.1, 0);
    EXPECT_NEAR(r.totalRefSpeech, 0.1, 1e-12);
}

TEST(DiarizationDERTest, HungarianTiesGoToTheLowestColumn) {
    EXPECT_EQ(DiarizationDER::hungarianAssignment({0, 0, 0, 0}, 2),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(DiarizationDER::hungarianAssignment({5, 5, 5, 5, 5, 5, 5, 5, 5}, 3),
              (std::vector<std::size_t>{0, 1, 2}));
    // Not greedy: row 0 gives up its cheapest column.
    EXPECT_EQ(DiarizationDER::hungarianAssignment({1, 2, 1, 100}, 2),
              (std::vector<std::size_t>{1, 0}));
    // One hypothesis speaker overlapping two reference speakers equally maps to the first.
    const auto r = DiarizationDER::compute({{"A", 0, 1}, {"B", 1, 2}}, {{"x", 0, 2}}, 0.01, 0);
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"x", "A"}}));
}

TEST(DiarizationDERTest, RefusesArgumentsOffTheGrid) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Segments ref;
        double step, collar;
    };
    const std::vector<Case> cases = {
        {"zero step", {{"A", 0, 1}}, 0, 0},
        {"negative step", {{"A", 0, 1}}, -0.01, 0},
        {"NaN step", {{"A", 0, 1}}, nan, 0},
        {"infinite step", {{"A", 0, 1}}, inf, 0},
        {"negative collar", {{"A", 0, 1}}, 0.01, -0.1},
        {"NaN collar", {{"A", 0, 1}}, 0.01, nan},
        {"NaN start", {{"A", nan, 1}}, 0.01, 0},
        {"infinite start", {{"A", -inf, 1}}, 0.01, 0},
        {"infinite end", {{"A", 0, inf}}, 0.01, 0},
        // Just over 10^8 frames.
        {"grid too large", {{"A", 0, 1'000'001}}, 0.01, 0},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(DiarizationDER::compute(c.ref, {}, c.step, c.collar), std::invalid_argument)
            << c.name;
    }
    EXPECT_NO_THROW(DiarizationDER::compute({{"A", -5, 1}}, {}, 0.01, 0));
}

}  // namespace
}  // namespace sonaveil
