// Greedy CTC decoding and prefix beam search, checked against brute-force path sums.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "sonaveil/vocabulary/ctc/CtcDecoding.hpp"

namespace sonaveil::test {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Frames = std::vector<std::vector<float>>;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Frames where the given id has log probability 0 and every other id -inf.
Frames certain(const std::vector<int>& ids, int vocabularySize) {
    Frames frames;
    for (int id : ids) {
        std::vector<float> row(static_cast<std::size_t>(vocabularySize), kNegInf);
        row[static_cast<std::size_t>(id)] = 0.0f;
        frames.push_back(row);
    }
    return frames;
}

// A [2, T, V] array holding the frames in batch entry 0 (entry 1 is noise), with the vocabulary
// axis outermost in memory so that reading it takes the strides.
MultiArray stridedLogits(const Frames& frames) {
    const auto t = static_cast<std::int64_t>(frames.size());
    const auto v = static_cast<std::int64_t>(frames.front().size());
    MultiArray storage({v, 2, t}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < storage.count(); ++i) storage.setValue(i, 100.0);
    MultiArray view = MultiArray::view(storage, 0, {2, t, v}, {t, 1, 2 * t});
    for (std::int64_t f = 0; f < t; ++f) {
        for (std::int64_t k = 0; k < v; ++k) {
            const std::int64_t index[] = {0, f, k};
            view.setValue(index, frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)]);
        }
    }
    return view;
}

const CtcVocabulary kLetters = {{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}, {7, "g"}, {9, "i"}};

TEST(CtcDecodingTest, TokensToTextJoinsPiecesAndMarksWords) {
    const CtcVocabulary vocabulary = {{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}};
    EXPECT_EQ(tokensToText(std::vector<int>{1, 2, 42, 3}, vocabulary), "hello world");
    EXPECT_EQ(tokensToText(std::vector<int>{}, vocabulary), "");
}

TEST(CtcDecodingTest, RepeatsCollapseUnlessABlankSeparatesThem) {
    struct Case {
        std::vector<int> winners;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{5, 5, 0, 5, 7, 7}, "eeg"},
        {{3, 3}, "c"},
        {{3, 0, 3}, "cc"},
        {{0, 0}, ""},
    };
    for (const Case& c : cases) {
        const Frames frames = certain(c.winners, 10);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ctcGreedyDecode(frames, kLetters, 0), c.text);
        EXPECT_EQ(ctcGreedyDecode(stridedLogits(frames), kLetters, 0), c.text);
        EXPECT_EQ(ctcPrefixBeamSearch(frames, kLetters, nullptr, 4, 0, 0.5f, 0.0f, 3), c.text);
        EXPECT_EQ(
            ctcPrefixBeamSearch(stridedLogits(frames), kLetters, nullptr, 4, 0, 0.5f, 0.0f, 3),
            c.text);
    }
}

// The most probable collapsed labelling, by summing the probability of every frame path.
std::vector<int> bruteForceBest(const Frames& frames, int blank, float& margin) {
    const int v = static_cast<int>(frames.front().size());
    std::map<std::vector<int>, double> sums;
    std::vector<int> path(frames.size(), 0);
    for (;;) {
        double logp = 0;
        std::vector<int> labels;
        int previous = -1;
        for (std::size_t t = 0; t < frames.size(); ++t) {
            logp += frames[t][static_cast<std::size_t>(path[t])];
            if (path[t] != blank && path[t] != previous) labels.push_back(path[t]);
            previous = path[t];
        }
        sums[labels] += std::exp(logp);
        std::size_t t = 0;
        while (t < path.size() && ++path[t] == v) path[t++] = 0;
        if (t == path.size()) break;
    }
    std::vector<int> best;
    double top = -1, second = -1;
    for (const auto& [labels, p] : sums) {
        if (p > top) {
            second = top;
            top = p;
            best = labels;
        } else if (p > second) {
            second = p;
        }
    }
    margin = static_cast<float>(std::log(top) - std::log(second));
    return best;
}

TEST(CtcDecodingTest, WideBeamSearchFindsTheMostProbableLabelling) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    int compared = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int v = 3 + trial % 2;
        Frames frames(static_cast<std::size_t>(2 + trial % 4), std::vector<float>(v));
        for (auto& row : frames) {
            float total = 0;
            for (float& x : row) total += std::exp(x = noise(random));
            for (float& x : row) x -= std::log(total);
        }
        const int blank = trial % v;
        float margin = 0;
        const std::vector<int> best = bruteForceBest(frames, blank, margin);
        if (margin < 1e-3f) continue;  // a near tie says nothing
        ++compared;
        SCOPED_TRACE(trial);
        EXPECT_EQ(ctcPrefixBeamSearch(frames, kLetters, nullptr, 1000, blank, 0.0f, 0.0f, v),
                  tokensToText(best, kLetters));
    }
    EXPECT_GT(compared, 40);
}

TEST(CtcDecodingTest, NoBeamsOrNoCandidatesGiveNoText) {
    const Frames frames = certain({1, 2, 3}, 4);
    EXPECT_EQ(ctcPrefixBeamSearch(frames, kLetters, nullptr, 0, 0, 0.5f, 0.0f, 3), "");
    EXPECT_EQ(ctcPrefixBeamSearch(frames, kLetters, nullptr, 5, 0, 0.5f, 0.0f, 0), "");
    EXPECT_EQ(ctcPrefixBeamSearch(Frames{}, kLetters, nullptr, 5, 0, 0.5f, 0.0f, 3), "");
    EXPECT_THROW(ctcPrefixBeamSearch(frames, kLetters, nullptr, -1, 0, 0.5f, 0.0f, 3),
                 std::invalid_argument);
    // A blank id outside the vocabulary: every id is a token.
    EXPECT_EQ(ctcPrefixBeamSearch(certain({0, 1}, 4), {{0, "x"}, {1, "y"}}, nullptr, 5, 99, 0.5f,
                                  0.0f, 3),
              "xy");
}

TEST(CtcDecodingTest, ShortFramesReadMissingScoresAsImpossible) {
    // The second frame has a score for id 0 only: ids 1 and 2 (the blank) cannot follow.
    const Frames frames = {{-3.0f, -0.1f, -3.0f}, {-0.2f}};
    EXPECT_EQ(ctcPrefixBeamSearch(frames, {{0, "x"}, {1, "y"}}, nullptr, 5, 2, 0.0f, 0.0f, 2),
              "yx");
}

TEST(CtcDecodingTest, ArraysOfTooLowRankAreRefused) {
    const MultiArray flat({4, 4}, MultiArrayDataType::float32);
    EXPECT_THROW(ctcGreedyDecode(flat, kLetters, 0), std::invalid_argument);
    EXPECT_THROW(ctcPrefixBeamSearch(flat, kLetters, nullptr, 4, 0, 0.5f, 0.0f, 3),
                 std::invalid_argument);
}

TEST(CtcDecodingTest, TheWordStillOpenAtTheEndIsScoredWithItsBonus) {
    ARPALanguageModel lm;
    lm.unigrams["a"] = {-5.0f * ARPALanguageModel::ln10, 0.0f};
    lm.unigrams["b"] = {0.0f, 0.0f};
    const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "\u2581b"}};
    // Acoustically "a" is ahead; only its language-model score after the last frame drops it.
    const Frames frames = {{kNegInf, std::log(0.55f), std::log(0.45f)}};
    EXPECT_EQ(ctcPrefixBeamSearch(frames, vocabulary, nullptr, 4, 0, 1.0f, 0.0f, 2), "a");
    EXPECT_EQ(ctcPrefixBeamSearch(frames, vocabulary, &lm, 4, 0, 1.0f, 0.0f, 2), "b");

    // The bonus counts once per word, the last one included: two words beat one.
    const Frames twoFrames = {{kNegInf, 0.0f, kNegInf}, {kNegInf, std::log(0.6f), std::log(0.4f)}};
    ARPALanguageModel flat;
    flat.unigrams["a"] = {0.0f, 0.0f};
    flat.unigrams["b"] = {0.0f, 0.0f};
    EXPECT_EQ(ctcPrefixBeamSearch(twoFrames, vocabulary, &flat, 4, 0, 1.0f, 0.0f, 2), "a");
    EXPECT_EQ(ctcPrefixBeamSearch(twoFrames, vocabulary, &flat, 4, 0, 1.0f, 1.0f, 2), "a b");
}

TEST(CtcDecodingTest, AMarkAloneClosesTheWord) {
    // "▁a", "▁", "▁b": the lone mark completes "a" and starts nothing, so "b" follows "a" in
    // the bigram lookup. Only that bigram makes the hypothesis win.
    ARPALanguageModel lm;
    lm.unigrams["a"] = {0.0f, 0.0f};
    lm.unigrams["b"] = {-10.0f, 0.0f};
    lm.unigrams["c"] = {-1.0f, 0.0f};
    lm.bigrams["a"]["b"] = {0.0f, 0.0f};
    const CtcVocabulary vocabulary = {
        {1, "\u2581a"}, {2, "\u2581"}, {3, "\u2581b"}, {4, "\u2581c"}};
    const Frames frames = {{kNegInf, 0.0f, kNegInf, kNegInf, kNegInf},
                           {kNegInf, kNegInf, 0.0f, kNegInf, kNegInf},
                           {kNegInf, kNegInf, kNegInf, std::log(0.4f), std::log(0.6f)}};
    EXPECT_EQ(ctcPrefixBeamSearch(frames, vocabulary, &lm, 4, 0, 1.0f, 0.0f, 4), "a  b");
}

}  // namespace
}  // namespace sonaveil::test
