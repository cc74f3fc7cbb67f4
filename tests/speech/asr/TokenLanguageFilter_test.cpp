#include "sonaveil/asr/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaveil::test {
namespace {

const std::string kMark = "\xE2\x96\x81";
constexpr int kBlank = 8192;

// 10 the, 11 те (Cyrillic), 12 "42.", 13 ł, 14 ß, 15 é (combining accent), 16 U+0085,
// 17 the marker alone, 18 λ (Greek), 506 and 1502 listed tokens, 20 and 21 Latin words.
const TokenLanguageFilter::Vocabulary kVocabulary = {
    {10, kMark + "the"}, {11, kMark + "\xD1\x82\xD0\xB5"},
    {12, "42."},         {13, "\xC5\x82"},
    {14, "\xC3\x9F"},    {15, "e\xCC\x81"},
    {16, "a\xC2\x85"},   {17, kMark},
    {18, "\xCE\xBB"},    {506, "\xD0\xB4"},
    {1502, "x"},         {20, "und"},
    {21, "oder"}};

struct Filtered {
    int token;
    float confidence;
};

Filtered filter(int token, std::optional<Language> language,
                std::optional<std::vector<int>> ids = std::vector<int>{10, 11, 18},
                std::optional<std::vector<float>> logits = std::vector<float>{3, 2, 1},
                const TokenLanguageFilter::Vocabulary* vocabulary = &kVocabulary) {
    Filtered f{token, 0.9f};
    TokenLanguageFilter::filter(f.token, f.confidence, ids, logits, language, vocabulary, kBlank);
    return f;
}

TEST(TokenLanguageFilterTest, SwapsOnlyTokensOutsideTheScript) {
    const float share = std::exp(2.0f - 3.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f));
    struct Case {
        int token;
        std::optional<Language> language;
        int expected;
    };
    const std::vector<Case> cases = {
        {10, Language::russian, 11},  // Latin letters do not fit Cyrillic
        {12, Language::russian, 12},  // digits and punctuation fit every script
        {12, Language::greek, 12},           {13, Language::polish, 13}, {14, Language::polish, 14},
        {15, Language::polish, 15},          {16, Language::polish, 10},  // U+0085 fits no script
        {17, Language::russian, 17},  // the marker alone is an empty piece
        {99, Language::russian, 99},  // not in the vocabulary
        {kBlank, Language::russian, kBlank}, {10, std::nullopt, 10},     {18, Language::greek, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto f = filter(c.token, c.language);
        EXPECT_EQ(f.token, c.expected);
        if (c.expected == 11) {
            EXPECT_NEAR(f.confidence, share, 1e-6);
        } else if (c.expected == c.token) {
            EXPECT_EQ(f.confidence, 0.9f);
        }
    }
    // Missing or empty candidates or vocabulary leave the token alone.
    EXPECT_EQ(filter(10, Language::russian, std::nullopt).token, 10);
    EXPECT_EQ(filter(10, Language::russian, std::vector<int>{}).token, 10);
    EXPECT_EQ(filter(10, Language::russian, std::vector<int>{10}, std::nullopt).token, 10);
    const TokenLanguageFilter::Vocabulary empty;
    EXPECT_EQ(
        filter(10, Language::russian, std::vector<int>{10, 11}, std::vector<float>{1, 2}, &empty)
            .token,
        10);
    // No candidate fits: unchanged.
    EXPECT_EQ(
        filter(10, Language::russian, std::vector<int>{10, 20}, std::vector<float>{1, 2}).token,
        10);
}

TEST(TokenLanguageFilterTest, ListedTokensGiveWayToTheBestLatinCandidate) {
    const std::vector<float> logits = {5.0f, 4.0f, 2.0f, 2.0f};
    Filtered f{506, 0.9f};
    TokenLanguageFilter::replaceListedToken(f.token, f.confidence, {506, kBlank, 20, 21}, logits,
                                            kVocabulary, kBlank);
    EXPECT_EQ(f.token, 20) << "first of equal logits";
    float total = 0;
    for (float l : logits) total += std::exp(l - 5.0f);
    EXPECT_NEAR(f.confidence, std::exp(2.0f - 5.0f) / total, 1e-6);

    // Only the first min(ids, logits) ids are candidates; the softmax uses every logit.
    f = {506, 0.9f};
    TokenLanguageFilter::replaceListedToken(f.token, f.confidence, {1502, 20, 21}, {1.0f, 3.0f},
                                            kVocabulary, kBlank);
    EXPECT_EQ(f.token, 20);
    EXPECT_NEAR(f.confidence, std::exp(0.0f) / (std::exp(-2.0f) + 1.0f), 1e-6);

    // Unlisted tokens, and lists without a Latin candidate, stay.
    for (int token : {20, kBlank}) {
        f = {token, 0.9f};
        TokenLanguageFilter::replaceListedToken(f.token, f.confidence, {21}, {1.0f}, kVocabulary,
                                                kBlank);
        EXPECT_EQ(f.token, token);
    }
    f = {506, 0.9f};
    TokenLanguageFilter::replaceListedToken(f.token, f.confidence, {1502, 11, 99}, {1, 2, 3},
                                            kVocabulary, kBlank);
    EXPECT_EQ(f.token, 506);
    EXPECT_EQ(TokenLanguageFilter::replaceableTokenIds().size(), 44u);
}

}  // namespace
}  // namespace sonaveil::test
