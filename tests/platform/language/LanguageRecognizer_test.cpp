/*
 * Checks that dominantLanguage returns the expected code for German, English and French sentences,
 * and returns no language for empty text. Digits alone may give nothing or some code; only a
 * German answer fails.
 */
#include "language/LanguageRecognizer.hpp"

#include <gtest/gtest.h>

namespace {

using platform::language::dominantLanguage;

TEST(LanguageRecognizer, NamesTheDominantLanguageOfASentence) {
    struct Case {
        const char* text;
        const char* language;
    };
    const Case cases[] = {
        {"Ich habe heute Morgen den Zug verpasst und musste eine Stunde warten.", "de"},
        {"Können Sie mir bitte sagen, wie spät es ist? Die Brücke über dem Fluss ist gesperrt.",
         "de"},
        {"I missed the train this morning and had to wait for an hour.", "en"},
        {"Je voudrais réserver une table pour deux personnes ce soir, s'il vous plaît.", "fr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dominantLanguage(c.text), std::optional<std::string>(c.language)) << c.text;
    }
}

TEST(LanguageRecognizer, GivesNoLanguageForTextWithoutOne) {
    EXPECT_EQ(dominantLanguage(""), std::nullopt);
    // Only a German answer fails here, so this passes whether the function returns nullopt or any
    // other code.
    EXPECT_NE(dominantLanguage("12345 678"), std::optional<std::string>("de"));
}

}  // namespace
