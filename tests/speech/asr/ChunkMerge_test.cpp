#include <gtest/gtest.h>

#include <string>

#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/asr/LongestCommonSubsequence.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

namespace sonaveil::test {
namespace {

// Tokens written "id@frame".
std::vector<TimedToken> tokens(std::initializer_list<std::pair<int, int>> list) {
    std::vector<TimedToken> out;
    for (const auto& [id, frame] : list) out.push_back({id, frame, 0.5f, 1});
    return out;
}

std::string text(const std::vector<TimedToken>& list) {
    std::string out;
    for (const auto& t : list) {
        if (!out.empty()) out += ' ';
        out += std::to_string(t.token) + "@" + std::to_string(t.timestamp);
    }
    return out;
}

TEST(ChunkMergeTest, JoinsNeighbouringChunks) {
    const ChunkProcessor p(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0);
    struct Case {
        const char* name;
        std::vector<TimedToken> left, right;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {"empty left", {}, tokens({{1, 5}}), "1@5"},
        {"empty right", tokens({{1, 5}}), {}, "1@5"},
        // Ends at frame 101 (8.08 s), the right starts there: whole frames, no overlap.
        {"touching", tokens({{1, 90}, {2, 100}}), tokens({{3, 101}, {4, 110}}),
         "1@90 2@100 3@101 4@110"},
        // Same tokens decoded twice, a frame apart: left copies, then the rest of the right.
        {"same run", tokens({{1, 80}, {2, 90}, {3, 95}, {4, 100}}),
         tokens({{2, 91}, {3, 95}, {4, 101}, {5, 110}}), "1@80 2@90 3@95 4@100 5@110"},
        // A run of 2 in a left overlap of 10 is too short; the subsequence decides instead.
        {"subsequence",
         tokens({{1, 60},
                 {2, 62},
                 {3, 64},
                 {4, 66},
                 {5, 68},
                 {6, 70},
                 {7, 72},
                 {8, 74},
                 {9, 76},
                 {10, 78}}),
         tokens({{1, 60},
                 {2, 62},
                 {20, 63},
                 {4, 66},
                 {21, 67},
                 {6, 70},
                 {22, 71},
                 {8, 74},
                 {23, 75},
                 {10, 78},
                 {11, 90}}),
         "1@60 2@62 3@64 4@66 5@68 6@70 7@72 8@74 9@76 10@78 11@90"},
        // Nothing matches: cut at the midpoint of 50 (left end) and 40 (right start); a token
        // exactly on it comes from the right.
        {"midpoint", tokens({{1, 30}, {2, 44}, {3, 45}, {4, 49}}),
         tokens({{7, 40}, {8, 45}, {9, 46}}), "1@30 2@44 8@45 9@46"},
        // Equal ids 13 frames (1.04 s) apart do not match (midpoint of 51 and 43); 12 frames
        // apart they do.
        {"thirteen frames", tokens({{5, 20}, {1, 30}, {2, 40}, {3, 50}}),
         tokens({{1, 43}, {2, 53}, {3, 63}}), "5@20 1@30 2@40 2@53 3@63"},
        {"twelve frames", tokens({{5, 20}, {1, 30}, {2, 40}, {3, 50}}),
         tokens({{1, 42}, {2, 52}, {3, 62}}), "5@20 1@30 2@40 3@50"},
        // A right overlap of one token: midpoint whatever the tokens.
        {"single right token", tokens({{1, 30}, {2, 40}}), tokens({{2, 40}}), "1@30 2@40"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(p.mergeChunks(c.left, c.right)), c.joined) << c.name;
}

TEST(ChunkMergeTest, GapsBetweenMatchesComeFromTheBusierSide) {
    const ChunkProcessor p(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0);
    // Matched 1 and 9; between them the left has 2 tokens and the right 2, then 3.
    EXPECT_EQ(text(p.mergeChunks(tokens({{1, 50}, {2, 52}, {3, 54}, {9, 60}}),
                                 tokens({{1, 50}, {5, 52}, {6, 54}, {9, 60}}))),
              "1@50 2@52 3@54 9@60");
    EXPECT_EQ(text(p.mergeChunks(tokens({{1, 50}, {2, 52}, {3, 54}, {9, 60}}),
                                 tokens({{1, 50}, {5, 52}, {6, 54}, {7, 56}, {9, 60}}))),
              "1@50 5@52 6@54 7@56 9@60");
}

TEST(SequenceMatcherTest, LongestCommonSubsequence) {
    struct Case {
        std::string left, right;
        std::vector<SequenceMatch> matches;
    };
    const std::vector<Case> cases = {
        {"a", "a", {{0, 0, 1}}},
        {"ab", "cd", {}},
        {"xy", "yx", {{1, 0, 1}}},
        {"abc", "ac", {{0, 0, 1}, {2, 1, 1}}},
        {"abcbdab", "bdcaba", {{3, 0, 1}, {4, 1, 1}, {5, 3, 1}, {6, 4, 1}}},  // "bdab"
        {"", "abc", {}},
        {"abc", "", {}},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const auto matches = longestCommonSubsequence(
            std::span<const char>(c.left.data(), c.left.size()),
            std::span<const char>(c.right.data(), c.right.size()), [&](char a, char b) {
                ++calls;
                return a == b;
            });
        EXPECT_EQ(matches, c.matches) << c.left << " / " << c.right;
        EXPECT_GE(calls, static_cast<int>(c.left.size() * c.right.size()));
    }
}

}  // namespace
}  // namespace sonaveil::test
