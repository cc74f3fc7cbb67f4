/*
 * Drives CoherePipeline's greedy decoding loop against scripted synthetic decoders and checks the
 * static helpers it uses. run builds a fresh pipeline and passes 438-long hidden states as the
 * encoder output to decode. It collects the ids returned, how many times the fake decoder was
 * called and every id it was fed. Scripts map a position and a window to a score vector. With them
 * the tests pin down step limits, tie breaking, the repetition penalty and n-gram ban, attention
 * masks, cache type detection, error messages, element reading and detokenization.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "llm_asr/support/SyntheticCohere.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

namespace sonaveil {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Language = CohereAsrConfig::Language;
using test::DecoderLog;
using test::DecoderOptions;

// The decode tests hand hidden states straight to decode, so the extractor built here is never fed
// audio.
std::shared_ptr<CoherePipeline> pipeline() {
    return std::make_shared<CoherePipeline>(
        std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{
            16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.96e-8f, 1e-5f}));
}

// Float32 hidden states of shape [1, s, 8]; 438 is the encoder output length used throughout.
MultiArray hiddenStates(std::int64_t s = 438) {
    return MultiArray({1, s, 8}, MultiArrayDataType::float32);
}

struct DecodeRun {
    std::vector<int> ids;
    int calls = 0;
    std::vector<int> fed;
};

DecodeRun run(const test::Script& script, int maxNewTokens, DecoderOptions options = {},
              float penalty = 1.0f, int ngram = 0, int encoderLength = 438) {
    auto log = std::make_shared<DecoderLog>();
    // Unless the caller set a count, the fake decoder expects the cross-attention mask to leave
    // exactly encoderLength positions open, the same length decode is given.
    if (options.expectedCrossValid < 0) options.expectedCrossValid = encoderLength;
    const auto decoder = test::makeCohereDecoder(script, options, log);
    DecodeRun r;
    // Language is fixed to English, so the fed ids always begin with the ten-id English prompt.
    r.ids = pipeline()->decode(hiddenStates(), encoderLength, Language::english, maxNewTokens,
                               ngram, *decoder, penalty, options.staticMask);
    r.calls = log->calls;
    r.fed = log->tokens;
    return r;
}

// The decoder always prefers token 20: nothing ends the loop but the position limit.
const test::Script kEndless = [](int, int) {
    std::vector<float> scores(test::kCohereVocab, 0.0f);
    scores[20] = 1.0f;
    return scores;
};

TEST(CohereDecoder, RunsAndResultsFollowTheTokenLimit) {
    // Each case gives maxNewTokens, then the expected decoder calls, then the expected ids. Calls
    // equal 10 + maxNewTokens, capped at 108 and never below zero, and each step from position 9
    // on keeps one id. So 0 gives 10 calls and 1 id, 200 hits the cap at 108 calls and 99 ids, and
    // -5 stops inside the prompt after 5 calls with no ids.
    struct Case {
        int maxNewTokens;
        int calls;
        std::size_t ids;
    };
    for (const Case c : {Case{0, 10, 1}, Case{200, 108, 99}, Case{-5, 5, 0}, Case{-10, 0, 0},
                         Case{-11, 0, 0}, Case{-1000, 0, 0}}) {
        const DecodeRun r = run(kEndless, c.maxNewTokens);
        EXPECT_EQ(r.calls, c.calls) << "maxNewTokens " << c.maxNewTokens;
        EXPECT_EQ(r.ids.size(), c.ids) << "maxNewTokens " << c.maxNewTokens;
    }
}

TEST(CohereDecoder, FeedsThePromptThenItsOwnChoicesInEveryVariant) {
    struct Case {
        MultiArrayDataType type;
        bool staticMask;
    };
    for (const Case c :
         {Case{MultiArrayDataType::float16, true}, Case{MultiArrayDataType::float32, true},
          Case{MultiArrayDataType::float16, false}, Case{MultiArrayDataType::float32, false}}) {
        DecoderOptions options;
        options.cacheType = c.type;
        options.staticMask = c.staticMask;
        // From position 12 the script falls back to the end token, so three ids come back; the end
        // token is neither returned nor fed. Encoder length 100 checks that the cross mask follows
        // the length passed, not the 438 rows of hidden states.
        const DecodeRun r =
            run(test::tokensAt({{9, 20}, {10, 21}, {11, 22}}), 50, options, 1.0f, 0, 100);
        EXPECT_THAT(r.ids, ::testing::ElementsAre(20, 21, 22));
        EXPECT_THAT(r.fed,
                    ::testing::ElementsAre(13764, 7, 4, 16, 62, 62, 5, 9, 11, 13, 20, 21, 22));
    }
}

TEST(CohereDecoder, TheEndTokenCountsOnlyOnceThePromptIsFed) {
    EXPECT_TRUE(run(test::tokensAt({}), 50).ids.empty());  // end token at position 9
    // Position 4 asks for the end token (id 3) while the prompt is still being fed, and it is
    // ignored. Ids come from positions 9 and 10, and position 11 ends the run after 12 calls
    // (positions 0 to 11).
    const DecodeRun early = run(test::tokensAt({{9, 20}, {10, 21}, {4, 3}}), 50);
    EXPECT_THAT(early.ids, ::testing::ElementsAre(20, 21));
    EXPECT_EQ(early.calls, 12);
}

TEST(CohereDecoder, EqualScoresChooseTheLowestIdAndNaNNeverWins) {
    // Ids 17 and 40 score equally at position 9 and id 2 gets NaN. The expected 17 shows that the
    // choice keeps the lowest of equal maxima and skips NaN. Every later position makes id 3 the
    // best, which ends the run.
    const test::Script tie = [](int position, int) {
        std::vector<float> scores(64, 0.0f);
        if (position == 9) {
            scores[40] = 5.0f;
            scores[17] = 5.0f;
            scores[2] = std::nanf("");
        } else {
            scores[3] = 1.0f;
        }
        return scores;
    };
    // Scores of both float types, read where they lie or (with a penalty that changes no score
    // here: every fed id scores 0) through the filtered copy.
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32}) {
        for (const float penalty : {1.0f, 2.0f}) {
            DecoderOptions options;
            options.cacheType = type;
            EXPECT_THAT(run(tie, 50, options, penalty, 0).ids, ::testing::ElementsAre(17))
                << "penalty " << penalty;
        }
    }
}

TEST(CohereDecoder, RepetitionPenaltyAdjustsEachIdOnce) {
    // The history holds 13764, beyond the 32 scores, and id 7 twice, yet id 7 is penalised once.
    // Positive scores are divided by the penalty (4 → 2) and negative ones multiplied (-4 → -8).
    // An id absent from the history (9) is untouched, and a penalty of 1 changes nothing.
    const std::vector<int> history = {13764, 7, 7};
    std::vector<float> scores(32, 1.0f);
    scores[7] = 4.0f;
    scores[9] = -4.0f;
    CoherePipeline::applyRepetitionPenalty(scores, history, 2.0f);
    EXPECT_EQ(scores[7], 2.0f);
    scores[7] = -4.0f;
    CoherePipeline::applyRepetitionPenalty(scores, history, 2.0f);
    EXPECT_EQ(scores[7], -8.0f);
    EXPECT_EQ(scores[9], -4.0f);
    CoherePipeline::applyRepetitionPenalty(scores, history, 1.0f);
    EXPECT_EQ(scores[7], -8.0f);
}

TEST(CohereDecoder, RepeatedNgramsAreBanned) {
    struct Case {
        std::vector<int> history;
        int n;
        std::vector<int> banned;
    };
    // A ban sets a score to -1e9. With n = 2 the last id 5 was earlier followed by 9, so 9 is
    // banned. With n = 3 the tail (1, 2) was earlier followed by 3. n = 1 bans every id seen,
    // while n = 0 and histories shorter than n ban nothing.
    const std::vector<Case> cases = {
        {{5, 9, 5}, 2, {9}}, {{1, 2, 3, 1, 2}, 3, {3}}, {{4, 6, 4}, 1, {4, 6}}, {{5, 9, 5}, 0, {}},
        {{5}, 3, {}},        {{5, 9}, 3, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(32, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        std::vector<int> banned;
        for (std::size_t i = 0; i < scores.size(); ++i) {
            if (scores[i] == -1.0e9f) banned.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(banned, c.banned) << "n " << c.n;
    }
    // In the loop the ban sees the ids fed before the current step.
    const test::Script prefer20 = [](int position, int) {
        std::vector<float> scores(test::kCohereVocab, 0.0f);
        scores[20] = 2.0f;
        scores[22] = 1.0f;
        scores[3] = position >= 15 ? 3.0f : 0.0f;
        return scores;
    };
    // Without a ban 20 wins at positions 9 to 14, and at 15 the end token, scoring 3, wins.
    EXPECT_THAT(run(prefer20, 50, {}, 1.0f, 0).ids, ::testing::Each(20));
    // At position p the ban sees the ids fed at positions 0 to p-1, one step behind the choices.
    // Positions 9 to 11 pick 20. At 12 and 13 the history ends 20, 20, so the bigram (20, 20) bans
    // 20 and 22 wins. At 14 the tail is 22 with no earlier bigram, so 20 returns, and at 15 the
    // end token wins.
    EXPECT_THAT(run(prefer20, 50, {}, 1.0f, 2).ids, ::testing::ElementsAre(20, 20, 20, 22, 22, 20));
    // With n = 1 every fed id is banned: 20 from position 11 and 22 from 13, along with the prompt
    // ids. That leaves id 0 as the lowest remaining zero score, and 0 is not yet in the history at
    // position 14.
    EXPECT_THAT(run(prefer20, 50, {}, 1.0f, 1).ids, ::testing::ElementsAre(20, 20, 22, 22, 0, 0));
}

TEST(CohereDecoder, MasksOfBothVariantsAndTheCrossMask) {
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32}) {
        // In v2 the self-attention mask spans all 108 positions, open (0) up to the current
        // position and -10000 after it, while v1 gets a single open element. The cross mask opens
        // the first encoderLength of its slots, and a negative length opens none.
        const auto v2 = CoherePipeline::makeSelfAttentionMask(0, true, type);
        ASSERT_EQ(v2.shape(), (platform::ml::Shape{1, 1, 1, 108}));
        EXPECT_EQ(v2.value(0), 0.0);
        for (std::int64_t i = 1; i < 108; ++i) EXPECT_EQ(v2.value(i), -10000.0);
        const auto last = CoherePipeline::makeSelfAttentionMask(107, true, type);
        for (std::int64_t i = 0; i < 108; ++i) EXPECT_EQ(last.value(i), 0.0);
        const auto v1 = CoherePipeline::makeSelfAttentionMask(0, false, type);
        ASSERT_EQ(v1.shape(), (platform::ml::Shape{1, 1, 1, 1}));
        EXPECT_EQ(v1.value(0), 0.0);

        const auto all = CoherePipeline::makeCrossAttentionMask(438, 438, type);
        for (std::int64_t i = 0; i < 438; ++i) EXPECT_EQ(all.value(i), 0.0);
        const auto part = CoherePipeline::makeCrossAttentionMask(438, 100, type);
        for (std::int64_t i = 0; i < 438; ++i) EXPECT_EQ(part.value(i), i < 100 ? 0.0 : -10000.0);
        const auto none = CoherePipeline::makeCrossAttentionMask(4, -3, type);
        for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(none.value(i), -10000.0);
    }
}

TEST(CohereDecoder, CacheTypeComesFromTheFirstKeyCache) {
    // The expectations show the fallback: float16 unless the first key cache declares a type, and
    // also when the decoder has no cache inputs.
    struct Case {
        DecoderOptions options;
        MultiArrayDataType expected;
    };
    DecoderOptions f32;
    f32.cacheType = MultiArrayDataType::float32;
    DecoderOptions undeclared = f32;
    undeclared.declareCacheType = false;
    DecoderOptions noCaches = f32;
    noCaches.withCacheInputs = false;
    for (const auto& c :
         {Case{f32, MultiArrayDataType::float32}, Case{{}, MultiArrayDataType::float16},
          Case{undeclared, MultiArrayDataType::float16},
          Case{noCaches, MultiArrayDataType::float16}}) {
        EXPECT_EQ(CoherePipeline::cacheDataType(*test::makeCohereDecoder(kEndless, c.options)),
                  c.expected);
    }
}

TEST(CohereDecoder, MissingOrEmptyOutputsFailWithDecodingFailed) {
    // Each missing or empty output must raise decodingFailed with a message naming the output or,
    // for caches, the layer number.
    DecoderOptions noLogits;
    noLogits.withLogits = false;
    DecoderOptions emptyLogits;
    emptyLogits.emptyLogits = true;
    DecoderOptions noCache;
    noCache.missingCacheOutputLayer = 5;
    struct Case {
        DecoderOptions options;
        std::string message;
    };
    for (const auto& c :
         {Case{noLogits, "Decoding failed: Decoder output missing 'logits'"},
          Case{emptyLogits,
               "Decoding failed: Decoder output 'logits' has shape [1, 1, 0] and no scores"},
          Case{noCache, "Decoding failed: Missing updated cache for layer 5"}}) {
        try {
            run(kEndless, 50, c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CohereDecoder, OutputsTheLoopDoesNotReadAreSkipped) {
    DecoderOptions extra;
    extra.extraOutputs = true;
    EXPECT_THAT(run(test::tokensAt({{9, 20}, {10, 21}}), 50, extra).ids,
                ::testing::ElementsAre(20, 21));
    // With the extra outputs still present, removing layer 3's cache must still fail, so unread
    // outputs cannot stand in for a missing one.
    extra.missingCacheOutputLayer = 3;
    try {
        run(kEndless, 50, extra);
        ADD_FAILURE() << "no error for a missing cache";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(std::string(e.what()), "Decoding failed: Missing updated cache for layer 3");
    }
}

TEST(CohereDecoder, FloatValuesReadEveryElementType) {
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32,
                            MultiArrayDataType::int32, MultiArrayDataType::float64}) {
        // int32 storage truncates 1.5 to 1. Every type reads the unset middle element as 0, and
        // zeroFill clears all three elements.
        MultiArray array({1, 3}, type);
        array.setValue(0, 1.5);
        array.setValue(2, -2.0);
        EXPECT_THAT(
            CoherePipeline::floatValues(array),
            ::testing::ElementsAre(type == MultiArrayDataType::int32 ? 1.0f : 1.5f, 0.0f, -2.0f));
        CoherePipeline::zeroFill(array);
        EXPECT_THAT(CoherePipeline::floatValues(array), ::testing::Each(0.0f));
    }
}

TEST(CohereDecoder, DetokenizeJoinsWordsAndBytes) {
    // Ids 0 to 4 add nothing even though they are in the vocabulary. U+2581 marks a word start and
    // becomes a space, with whitespace trimmed at both ends. <0xHH> pieces collect raw bytes, and
    // an unfinished UTF-8 sequence left at the end becomes U+FFFD.
    const CoherePipeline::Vocabulary vocabulary = {
        {0, "zero"},        {1, "one"},           {2, "two"},    {3, "three"},         {4, "four"},
        {5, "\u2581Hello"}, {6, "\u2581world"},   {7, "<0xC3>"}, {8, "<0xa9>"},        {9, "!"},
        {10, "<0xZZ>"},     {11, "<|nospeech|>"}, {12, ""},      {13, "\t end \u2581"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Malformed hex stays as literal text. Ids naming a <|...|> piece, an empty piece or nothing
    // in the vocabulary (99) are dropped.
    const std::vector<Case> cases = {
        {{}, ""},
        {{0, 1, 2, 3, 4}, ""},
        {{5, 6}, "Hello world"},
        {{7, 8, 9}, "\u00e9!"},
        {{9, 7}, "!\uFFFD"},
        {{10}, "<0xZZ>"},
        {{11, 12, 5, 99}, "Hello"},
        {{7, 11, 8}, "\u00e9"},  // skipped ids keep the byte buffer
        {{13}, "end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::detokenize(c.ids, vocabulary), c.text);
    }
    EXPECT_EQ(CoherePipeline::detokenize(std::vector<int>{5}, {}), "");
    // Hex digits are case-insensitive; two digits are accepted and three are refused.
    EXPECT_EQ(CoherePipeline::byteTokenValue("<0xff>"), 255);
    EXPECT_EQ(CoherePipeline::byteTokenValue("<0xFFF>"), std::nullopt);
}

}  // namespace
}  // namespace sonaveil
