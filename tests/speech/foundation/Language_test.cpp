/*
 * Tests for the Language table and script checks and for the ASRConstants frame arithmetic.
 * allLanguages must list 28 languages with unique codes that round-trip through toRawValue and
 * languageFromRawValue. textFitsScript is checked per script on neutral, mixed and malformed text.
 * bestTokenMatchingScript picks the highest-logit token whose vocabulary text fits a script and
 * reports its softmax probability.
 */
#include "sonaveil/foundation/Language.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {
namespace {

TEST(Language, CodesAndScripts) {
    EXPECT_EQ(allLanguages().size(), 28u);
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(allLanguages().back(), Language::greek);
    std::set<std::string_view> codes;
    for (auto language : allLanguages()) {
        codes.insert(toRawValue(language));
        EXPECT_EQ(languageFromRawValue(toRawValue(language)), language);
    }
    EXPECT_EQ(codes.size(), 28u);
    EXPECT_EQ(languageFromRawValue("en"), Language::english);
    // Lookup is exact: upper case, three-letter and truncated codes are all refused.
    for (const char* bad : {"EN", "eng", "", "e"})
        EXPECT_EQ(languageFromRawValue(bad), std::nullopt) << bad;
    EXPECT_EQ(toRawValue(Language::greek), "el");
    EXPECT_EQ(scriptOf(Language::greek), Script::greek);
    EXPECT_EQ(scriptOf(Language::serbian), Script::cyrillic);
    EXPECT_EQ(scriptOf(Language::maltese), Script::latin);
}

TEST(Script, AcceptedCharacters) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;
    };
    // The empty string and digits with a comma fit every script. A lone combining mark fits Latin
    // and Greek but not Cyrillic. U+0085 and malformed UTF-8 fit none.
    const std::vector<Case> cases = {
        {"", true, true, true},
        {"\xD0\xBF\xD1\x80\xD0\xB8", false, true, false},  // Cyrillic letters
        {"hello", true, false, false},
        {"12,", true, true, true},                 // digits and a comma
        {"\xC3\x9F", true, false, false},          // ß
        {"\xC5\x82", true, false, false},          // ł
        {"e\xCC\x81", true, false, false},         // e + U+0301: the e is Latin
        {"\xCC\x81", true, false, true},           // U+0301 alone
        {"\xC2\x85", false, false, false},         // U+0085
        {"\xCE\xB1\xCE\xB2", false, false, true},  // αβ
        {"\xFF", false, false, false},             // invalid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textFitsScript(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(textFitsScript(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(textFitsScript(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(Language, BestTokenMatchingScript) {
    const std::unordered_map<int, std::string> vocab = {
        {5, "\xE2\x96\x81hi"},
        {9, "ok"},
        {11, "\xE2\x96\x81\xD0\xB4\xD0\xB0"},
        {12, "\xE2\x96\x81"},
    };
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<int> ids;
        std::vector<float> logits;
        Script script;
        std::optional<int> id;
        float probability;
    };
    // The probability is a softmax over all given logits, not just the matching ones. In case 2,
    // token 9's logit 3 against 1 gives e³/(e¹+e³) = 1/(1+e⁻²) ≈ 0.881. Id 11 has no logit there
    // and is not chosen. An id missing from the vocabulary, like 99, is skipped, but its logit 9
    // still weighs in the denominator.
    const std::vector<Case> cases = {
        {{5, 9}, {2.0f, 2.0f}, Script::latin, 5, 0.5f},  // tie: earlier wins
        {{5, 9, 11}, {1.0f, 3.0f}, Script::latin, 9, 1.0f / (1.0f + std::exp(-2.0f))},
        {{5, 11}, {5.0f, 1.0f}, Script::cyrillic, 11, std::exp(-4.0f) / (1.0f + std::exp(-4.0f))},
        {{12, 5}, {0.0f, 0.0f}, Script::greek, 12, 0.5f},  // marker alone fits everything
        {{5, 9}, {inf, 1.0f}, Script::latin, 5, 0.0f},     // infinite logit
        {{99, 5}, {9.0f, 1.0f}, Script::latin, 5, std::exp(-8.0f) / (1.0f + std::exp(-8.0f))},
        {{5, 9}, {1.0f, 2.0f}, Script::cyrillic, std::nullopt, 0.0f},  // nothing fits
        {{}, {}, Script::latin, std::nullopt, 0.0f},
    };
    for (const auto& c : cases) {
        const auto r = bestTokenMatchingScript(c.ids, c.logits, vocab, c.script);
        ASSERT_EQ(r.has_value(), c.id.has_value());
        if (!r) continue;
        EXPECT_EQ(r->id, *c.id);
        EXPECT_NEAR(r->probability, c.probability, 1e-6f);
    }
}

TEST(ASRConstants, DerivedCounts) {
    // The counts follow a ceiling division by 1280 samples per encoder frame. 240000 / 1280 =
    // 187.5 rounds up to 188, and 1281 gives 2.
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(240000), 188);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1281), 2);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
    EXPECT_EQ(ASRConstants::minimumSamples(16000), 4800);
    // The per-frame sample count must equal the mel hop times the encoder subsampling factor.
    EXPECT_EQ(ASRConstants::melHopSize * ASRConstants::encoderSubsampling,
              ASRConstants::samplesPerEncoderFrame);
    EXPECT_DOUBLE_EQ(ASRConstants::maxModelDurationSeconds,
                     static_cast<double>(ASRConstants::maxModelSamples) / ASRConstants::sampleRate);
}

}  // namespace
}  // namespace sonaveil
