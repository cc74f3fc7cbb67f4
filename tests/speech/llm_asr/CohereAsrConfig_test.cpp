/*
 * Checks the fixed settings the Cohere pipeline reads: the ten-id decoder prompt for each
 * language, the exact two-way mapping between language codes and cases, and the sample arithmetic
 * behind overlapping windows.
 */
#include "sonaveil/llm_asr/cohere/CohereAsrConfig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonaveil {
namespace {

namespace config = CohereAsrConfig;
using config::Language;

TEST(CohereAsrConfig, PromptsFeedTheLanguageTokenTwiceAmongTenTokens) {
    EXPECT_THAT(config::promptSequence(Language::english),
                ::testing::ElementsAre(13764, 7, 4, 16, 62, 62, 5, 9, 11, 13));
    // Vietnamese differs from English at indices 4 and 5, the two copies of the language token;
    // the other languages are checked only at index 4 against tokenId.
    const auto vietnamese = config::promptSequence(Language::vietnamese);
    EXPECT_EQ(vietnamese[4], 194);
    EXPECT_EQ(vietnamese[5], 194);
    for (const Language language : config::allCases()) {
        const auto prompt = config::promptSequence(language);
        ASSERT_EQ(prompt.size(), 10u) << config::toRawValue(language);
        EXPECT_EQ(prompt[4], config::tokenId(language));
    }
    EXPECT_EQ(config::allCases().front(), Language::english);
    EXPECT_EQ(config::allCases().back(), Language::korean);
}

TEST(CohereAsrConfig, LanguageCodesMatchExactly) {
    EXPECT_EQ(config::fromRawValue("ko"), Language::korean);
    // Upper case, a three-letter code, the empty string and a trailing space all fail, so callers
    // must pass codes exactly as toRawValue gives them.
    for (const char* code : {"KO", "kor", "", "ko "}) {
        EXPECT_EQ(config::fromRawValue(code), std::nullopt) << '"' << code << '"';
    }
    for (const Language language : config::allCases()) {
        EXPECT_EQ(config::fromRawValue(config::toRawValue(language)), language);
    }
    EXPECT_EQ(config::englishName(Language::greek), "Greek");
}

TEST(CohereAsrConfig, WindowsOverlapByFiveSeconds) {
    EXPECT_EQ(config::chunkHopSeconds, 30.0f);
    // The hop in samples is 30 times sampleRate; maxSamples exceeds it by 80000, the stretch that
    // each pair of consecutive windows shares.
    const auto hop = static_cast<std::int64_t>(config::chunkHopSeconds) * config::sampleRate;
    EXPECT_EQ(config::maxSamples - hop, 80000);
}

}  // namespace
}  // namespace sonaveil
