/*
 * Checks the language table of Qwen3AsrConfig: free-text lookup by code or English name, the
 * case-sensitive raw-value lookup, the order and size of the case list, and the prompt token
 * sequence each language contributes.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonaveil::Qwen3AsrConfig {
namespace {

// languageFrom ignores letter case but not surrounding spaces or extra words, and "tl" is not
// taken as Filipino; an empty string matches nothing.
TEST(Qwen3AsrConfig, FreeTextFindsACodeOrAnEnglishNameInAnyCase) {
    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"ZH", Language::chinese},
        {"zh", Language::chinese},
        {"Chinese", Language::chinese},
        {"CHINESE", Language::chinese},
        {" zh", std::nullopt},
        {"Chinese language", std::nullopt},
        {"EN", Language::english},
        {"fil", Language::filipino},
        {"Filipino", Language::filipino},
        {"tl", std::nullopt},
        {"", std::nullopt},
        {"yue", Language::cantonese},
    };
    for (const auto& c : cases) EXPECT_EQ(languageFrom(c.text), c.expected) << c.text;
    // fromRawValue, unlike languageFrom, compares case-sensitively, so only the lower-case code
    // "en" matches.
    EXPECT_EQ(fromRawValue("EN"), std::nullopt);
    EXPECT_EQ(fromRawValue("en"), Language::english);
}

TEST(Qwen3AsrConfig, LanguagesAndTheirPromptTokens) {
    // ASSERT stops the test on a wrong count, because the front, back and loop checks below rely
    // on it.
    ASSERT_EQ(allCases().size(), 30u);
    EXPECT_EQ(allCases().front(), Language::chinese);
    EXPECT_EQ(allCases().back(), Language::romanian);
    for (const Language language : allCases()) {
        EXPECT_EQ(fromRawValue(toRawValue(language)), language);
        EXPECT_EQ(languageFrom(englishName(language)), language);
        const auto& tokens = languagePromptTokens(language);
        // Cantonese and Macedonian take nine tokens and every other language eight; the English
        // and Macedonian sequences below share their first five and last two tokens.
        const bool twoTokens = language == Language::cantonese || language == Language::macedonian;
        EXPECT_EQ(tokens.size(), twoTokens ? 9u : 8u) << toRawValue(language);
    }
    EXPECT_THAT(languagePromptTokens(Language::english),
                ::testing::ElementsAre(3246, 56541, 279, 7461, 311, 6364, 1467, 13));
    EXPECT_THAT(languagePromptTokens(Language::macedonian),
                ::testing::ElementsAre(3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13));
    EXPECT_EQ(englishName(Language::macedonian), "Macedonian");
    EXPECT_EQ(toRawValue(Language::cantonese), "yue");
}

}  // namespace
}  // namespace sonaveil::Qwen3AsrConfig
