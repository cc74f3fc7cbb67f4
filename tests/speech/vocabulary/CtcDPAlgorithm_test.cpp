// The keyword alignment: worked examples, the best score against brute force, peaks and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "sonaveil/vocabulary/CtcDPAlgorithm.hpp"

namespace sonaveil::test {
namespace {

using Detection = CtcDPAlgorithm::KeywordDetection;
using Matrix = std::vector<std::vector<float>>;
// This is the score of a cell no alignment reaches; tests compare against it exactly.
constexpr float kUnreachable = CtcDPAlgorithm::unreachable;

// The blank defaults to id 0, and the third argument of searchKeyword is fixed to true here.
std::vector<Detection> spot(const Matrix& m, std::vector<int> ids, float threshold, int blank = 0) {
    return CtcDPAlgorithm::searchKeyword(m, ids, true, blank, threshold);
}

// There are three frames and three classes, with keyword {1}; the table has frames + 1 rows and
// tokens + 1 columns.
TEST(CtcDPAlgorithmTest, WorkedExampleTableAndSearch) {
    const Matrix m = {{-0.1f, -3.0f, -5.0f}, {-4.0f, -0.2f, -5.0f}, {-0.1f, -4.0f, -6.0f}};
    const std::vector<int> ids = {1};
    const auto table = CtcDPAlgorithm::alignmentTable(m, ids, 0);
    ASSERT_EQ(table.rows(), 4u);
    ASSERT_EQ(table.columns(), 2u);
    struct Row {
        std::size_t t;
        float score;
        int start, end;
    };
    // Row t covers frames 0..t-1. At t=1 only frame 0 can hold the token: -3, frames [0,1). At
    // t=2, frame 0 is the free leading blank and the token sits at frame 1: -0.2. At t=3 a
    // trailing blank adds -0.1, giving -0.3, while the end stays 2. Column 0 is always 0.
    for (const Row& r : {Row{1, -3, 0, 1}, Row{2, -0.2f, 1, 2}, Row{3, -0.3f, 1, 2}}) {
        SCOPED_TRACE(r.t);
        EXPECT_NEAR(table.score(r.t, 1), r.score, 1e-6);
        EXPECT_EQ(table.start(r.t, 1), r.start);
        EXPECT_EQ(table.end(r.t, 1), r.end);
        EXPECT_EQ(table.score(r.t, 0), 0.0f);
    }
    // Zero frames cannot hold a token.
    EXPECT_EQ(table.score(0, 1), kUnreachable);
    // Only the best point, -0.2 over frames [1,2), is reported; the lower -0.3 at t=3 is not a
    // separate detection.
    const auto found = spot(m, ids, -1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].score, -0.2f, 1e-6);
    EXPECT_EQ(found[0].startFrame, 1);
    EXPECT_EQ(found[0].endFrame, 2);
}

TEST(CtcDPAlgorithmTest, RepeatedTokensNeedABlankBetweenThem) {
    // The token, a blank and the token sum to -0.3, and dividing by the 2 tokens gives -0.15 over
    // frames [0,3).
    const std::vector<float> one = {-3.0f, -0.1f, -3.0f}, blank = {-0.1f, -3.0f, -3.0f};
    const Matrix spaced = {one, blank, one};
    const auto found = spot(spaced, {1, 1}, -1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].score, -0.15f, 1e-6);
    EXPECT_EQ(found[0].startFrame, 0);
    EXPECT_EQ(found[0].endFrame, 3);
    // Two frames cannot fit token, blank, token, so even a threshold of -1000 finds nothing.
    EXPECT_TRUE(spot({one, one}, {1, 1}, -1000).empty());
    // Different ids follow each other directly.
    const std::vector<float> two = {-3.0f, -3.0f, -0.1f};
    // Here (-0.1 - 0.1) / 2 gives -0.1.
    const auto direct = spot({one, two}, {1, 2}, -1);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_NEAR(direct[0].score, -0.1f, 1e-6);
}

TEST(CtcDPAlgorithmTest, WildcardsMatchAnyTokenAndAreNotCounted) {
    // Rows of 8 entries; blank 0 is unlikely everywhere.
    auto row = [](int hot) {
        std::vector<float> r(8, -9.0f);
        r[static_cast<std::size_t>(hot)] = -0.1f;
        return r;
    };
    // The wildcard covers frames 1 and 2 at no cost, so only frames 0 and 3 add to the score.
    const Matrix m = {row(5), row(3), row(2), row(7)};
    const auto found = spot(m, {5, -1, 7}, -1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].score, -0.1f, 1e-6) << "(-0.1 - 0.1) / 2 non-wildcard tokens";
    EXPECT_EQ(found[0].startFrame, 0);
    EXPECT_EQ(found[0].endFrame, 4);
    // Two wildcards in a row need a frame between them (a blank) and one frame each.
    const std::vector<int> twoWild = {5, -1, -1, 7};
    // Token, wildcard, blank, wildcard and token need five frames; row 4 has only four, so the
    // cell is unreachable.
    EXPECT_EQ(CtcDPAlgorithm::alignmentTable(m, twoWild, 0).score(4, 4), kUnreachable);
    // The blank-favouring frame 2 separates the wildcards, so five frames reach the end.
    const Matrix longer = {row(5), row(3), row(0), row(2), row(7)};
    EXPECT_GT(CtcDPAlgorithm::alignmentTable(longer, twoWild, 0).score(5, 4), -20.0f);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(twoWild), 2);
    // Only wildcards: divided by 1.
    EXPECT_NEAR(spot(m, {-1}, -1)[0].score, 0.0f, 1e-6);
}

TEST(CtcDPAlgorithmTest, IdsOutsideARowAreUnreachableAndOutsideBlanksAreFree) {
    // Each row has two entries, so id 5 lies outside every row.
    const Matrix m = {{-1.0f, -2.0f}, {-1.0f, -2.0f}, {-1.0f, -2.0f}};
    EXPECT_TRUE(spot(m, {5}, -1e30f).empty());
    EXPECT_EQ(spot(m, {5}, kUnreachable).size(), 1u) << "only a threshold of -MAX admits it";
    // Blank id -1: blank frames cost nothing, so the token's best frame wins and its score holds.
    const auto table = CtcDPAlgorithm::alignmentTable(m, std::vector<int>{1}, -1);
    EXPECT_NEAR(table.score(3, 1), -2.0f, 1e-6);
    // Rows of different lengths bound ids per row.
    const Matrix ragged = {{-1.0f, -0.5f}, {-1.0f}};
    EXPECT_EQ(CtcDPAlgorithm::alignmentTable(ragged, std::vector<int>{1}, 0).score(2, 1), -1.5f);
}

TEST(CtcDPAlgorithmTest, FewerFramesThanTokensFindNothing) {
    // Four tokens need at least four frames, and there are three.
    const Matrix m(3, std::vector<float>(4, -0.1f));
    EXPECT_TRUE(spot(m, {1, 2, 3, 1}, kUnreachable).empty());
    EXPECT_TRUE(spot({}, {1}, kUnreachable).empty());
    EXPECT_TRUE(spot(m, {}, kUnreachable).empty());
    // With no tokens the table keeps only column 0, which is all zero.
    const auto empty = CtcDPAlgorithm::alignmentTable(m, std::vector<int>{}, 0);
    EXPECT_EQ(empty.columns(), 1u);
    EXPECT_EQ(empty.score(3, 0), 0.0f);
}

TEST(CtcDPAlgorithmTest, PlateauPeaksReportTheirLastFrame) {
    // With a very unlikely blank, score[t][1] is the token's own log-probability at frame t-1.
    Matrix m;
    // Token scores per frame are -10, -8, -8 and -9, so rows 1 to 4 score the same values.
    for (float v : {-10.0f, -8.0f, -8.0f, -9.0f}) m.push_back({-100.0f, v});
    // The threshold is inclusive. The plateau at rows 2 and 3 is reported once, at row 3: score
    // -8, frames [2,3).
    const auto found = spot(m, {1}, -8);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (Detection{-8, 2, 3}));
    EXPECT_TRUE(spot(m, {1}, -7.9f).empty()) << "no fallback below the threshold";
    // Rising scores peak on the last frame.
    const Matrix rising = {{-100.0f, -9.0f}, {-100.0f, -8.0f}, {-100.0f, -7.0f}};
    // With the flag false, the last row's -7 is the peak and meets the inclusive threshold: frames
    // [2,3).
    const auto last = CtcDPAlgorithm::searchKeyword(rising, std::vector<int>{1}, false, 0, -7);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], (Detection{-7, 2, 3}));
}

TEST(CtcDPAlgorithmTest, OverlappingDetectionsMerge) {
    struct Case {
        std::vector<Detection> in;
        std::vector<Detection> out;
    };
    // Ranges overlap when the later start is before the earlier end. If the earlier scores higher,
    // it keeps its start and score and takes the later end; if the later scores higher, it
    // replaces the earlier. An end of 17 before a start of 18 leaves both.
    const Case cases[] = {
        {{{-5, 10, 20}, {-4, 18, 30}}, {{-4, 18, 30}}},
        {{{-4, 10, 20}, {-5, 18, 30}}, {{-4, 10, 30}}},
        {{{-5, 10, 17}, {-4, 18, 30}}, {{-5, 10, 17}, {-4, 18, 30}}},
        {{{-4, 18, 30}, {-5, 10, 20}}, {{-4, 18, 30}}},  // sorted by start first
    };
    for (const Case& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeOverlapping(c.in), c.out);
}

// Every alignment by enumeration: a path enters the first token from the free leading blank at
// some frame, then stays, advances or skips a blank, and ends in the last token or the blank
// after it. The table's score[t][N] must be the best such path ending at frame t - 1.
float bruteForceBest(const Matrix& m, const std::vector<int>& ids, int blank, std::size_t rows) {
    // The walk starts at index 1 and ends at L-2 or L-1, which assumes the tokens are laid out
    // between blanks at even indices.
    const auto symbols = CtcDPAlgorithm::expandTokens(ids);
    using Kind = CtcDPAlgorithm::SymbolKind;
    const std::size_t L = symbols.size();
    // Wildcards cost nothing, and so does a blank whose id is -1 or beyond the row; token ids here
    // always fit the four-entry rows.
    auto emit = [&](std::size_t frame, std::size_t s) -> float {
        const auto& row = m[frame];
        switch (symbols[s].kind) {
            case Kind::wildcard:
                return 0.0f;
            case Kind::blank:
                return blank >= 0 && std::size_t(blank) < row.size() ? row[std::size_t(blank)]
                                                                     : 0.0f;
            case Kind::token:
                return row[std::size_t(symbols[s].tokenId)];
        }
        return 0.0f;
    };
    // Skipping the blank before s is allowed into a token whose predecessor is a wildcard or a
    // different token, or into a wildcard not preceded by a wildcard; it is never allowed into a
    // blank or into a repeated token.
    auto canSkipTo = [&](std::size_t s) {
        if (s < 2 || symbols[s].kind == Kind::blank) return false;
        if (symbols[s].kind == Kind::wildcard) return symbols[s - 2].kind != Kind::wildcard;
        return symbols[s - 2].kind == Kind::wildcard ||
               (symbols[s - 2].kind == Kind::token && symbols[s - 2].tokenId != symbols[s].tokenId);
    };
    float best = kUnreachable;
    std::function<void(std::size_t, std::size_t, float)> walk = [&](std::size_t frame,
                                                                    std::size_t s, float sum) {
        // The emission is added on entering a frame, so each frame counts exactly once.
        sum += emit(frame, s);
        // At the prefix's last frame, only the last token or the trailing blank may finish a path.
        if (frame + 1 == rows) {
            if (s + 2 >= L) best = std::max(best, sum);
            return;
        }
        // The three moves match the table: stay, advance one symbol, or skip one blank.
        walk(frame + 1, s, sum);
        if (s + 1 < L) walk(frame + 1, s + 1, sum);
        if (s + 2 < L && canSkipTo(s + 2)) walk(frame + 1, s + 2, sum);
    };
    // Frames before the start belong to the free leading blank and add nothing.
    for (std::size_t start = 0; start < rows; ++start) walk(start, 1, 0.0f);
    return best;
}

TEST(CtcDPAlgorithmTest, BestScoreEqualsBruteForceOnTinyInputs) {
    std::mt19937 random(20);
    std::uniform_real_distribution<float> logProb(-6.0f, 0.0f);
    // The range includes -1 for wildcards and ids up to 3, so every id fits the four-column rows.
    std::uniform_int_distribution<int> id(-1, 3);  // -1: wildcard
    for (int trial = 0; trial < 300; ++trial) {
        // T cycles 1 to 6 and N cycles 1 to 3, so some trials have fewer frames than the expanded
        // path needs.
        const std::size_t T = 1 + std::size_t(trial % 6);
        const std::size_t N = 1 + std::size_t(trial % 3);
        Matrix m(T, std::vector<float>(4));
        for (auto& row : m)
            for (float& v : row) v = logProb(random);
        std::vector<int> ids(N);
        for (int& i : ids) i = id(random);
        // Every fifth trial uses blank -1, so blanks cost nothing.
        const int blank = trial % 5 == 0 ? -1 : 0;
        const auto table = CtcDPAlgorithm::alignmentTable(m, ids, blank);
        // Every prefix length is checked, not only the full matrix.
        for (std::size_t t = 1; t <= T; ++t) {
            const float expected = bruteForceBest(m, ids, blank, t);
            SCOPED_TRACE(testing::Message() << "trial " << trial << " t " << t);
            // The sentinel is compared exactly; reachable scores allow for summation order.
            if (expected == kUnreachable) {
                EXPECT_EQ(table.score(t, N), kUnreachable);
            } else {
                EXPECT_NEAR(table.score(t, N), expected, 1e-4);
            }
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
