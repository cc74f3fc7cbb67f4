// Text matching of the vocabulary rescorer: normalisation, similarity, forms, capitalisation and
// the guards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"

namespace sonaveil::test {
namespace {

using Form = VocabularyRescorer::NormalizedForm;

// Builds a rescorer with no tokenizer and no BK tree. The tests in this file call only its text
// helpers, which need neither.
VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool debugMode = false) {
    return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, 7), CustomVocabularyContext{terms},
                              nullptr, debugMode, false, std::nullopt, 3,
                              VocabularyRescorer::Config::defaultConfig);
}

// An empty alias list is passed as absent rather than as an empty list, the same way a loaded term
// stores no aliases.
CustomVocabularyTerm term(const char* text, std::vector<std::string> aliases = {}) {
    return CustomVocabularyTerm(text, std::nullopt,
                                aliases.empty() ? std::nullopt : std::optional(aliases));
}

// Normalisation lowercases with full Unicode mapping and keeps letters and numbers of any script
// plus the ASCII apostrophe and hyphen. Other punctuation is deleted without leaving a gap, so
// "a,b" becomes "ab". Runs of spaces, tabs and line feeds become one space, and the ends are
// trimmed.
TEST(VocabularyRescorerTextTest, NormalisationKeepsLettersDigitsApostrophesAndHyphens) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Foo\t\tBar  ", "foo bar"},
        {"Dr. Smith's", "dr smith's"},
        {"Hello, World!", "hello world"},
        {"well-known", "well-known"},
        {"a,b", "ab"},
        {"it\u2019s", "its"},  // a typographic apostrophe is dropped
        {"", ""},
        {"?!.,", ""},
        {"one\r\ntwo", "one two"},  // the carriage return is dropped, the line feed kept
        {"a\u00a0b", "ab"},         // other spaces are dropped
        {"\u00c9COLE n\u00ba 5\u00b2",
         "\u00e9cole n\u00ba 5\u00b2"},         // letters and numbers of any kind
        {"STRASSE \u0130", "strasse i\u0307"},  // full lowercasing, not per byte
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(VocabularyRescorer::normalizeForMatching(text), expected) << text;
    }
}

// Similarity is 1 minus the edit distance over the longer length, ignoring case and counting
// user-perceived characters. "bellmora" to "velmora" takes two edits over eight letters, so 1 −
// 2/8 = 0.75. "naïve" to "naive" takes one edit over five, giving 0.8. Two empty strings count as
// identical.
TEST(VocabularyRescorerTextTest, SimilarityIsOneMinusTheEditDistanceShare) {
    struct Case {
        const char* a;
        const char* b;
        float expected;
    };
    for (const Case& c :
         {Case{"abcdefghij", "xbcdefghij", 0.9f}, Case{"", "", 1.0f}, Case{"abc", "", 0.0f},
          Case{"Velmora", "VELMORA", 1.0f}, Case{"bellmora", "velmora", 0.75f},
          Case{"caf\u00e9", "cafe\u0301", 1.0f},  // characters, not scalars
          Case{"na\u00efve", "naive", 0.8f}}) {
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.expected)
            << c.a << " / " << c.b;
    }
}

// Each form is a normalised string paired with its word count. An alias that normalises to an
// existing form adds nothing, and terms whose texts normalise alike pool their aliases. So both
// spellings of Velmora list the same four forms in first-seen order, and the form set is the union
// over all terms.
TEST(VocabularyRescorerTextTest, FormsCollectTextAndAliasesOnce) {
    const auto r = rescorer({term("Velmora", {"velmora!", "Vel Mora", "bell-mora"}),
                             term("VELMORA", {"Wellmora"}), term("Kubernetes", {"k8s"})});
    EXPECT_EQ(
        r.normalizedForms(r.vocabulary().terms[0]),
        (std::vector<Form>{{"velmora", 1}, {"vel mora", 2}, {"bell-mora", 1}, {"wellmora", 1}}))
        << "an alias equal to the text gives no second form; same-text terms share aliases";
    EXPECT_EQ(
        r.normalizedForms(r.vocabulary().terms[1]),
        (std::vector<Form>{{"velmora", 1}, {"vel mora", 2}, {"bell-mora", 1}, {"wellmora", 1}}));
    EXPECT_EQ(r.vocabularyFormSet(),
              (std::unordered_set<std::string>{"velmora", "vel mora", "bell-mora", "wellmora",
                                               "kubernetes", "k8s"}));
}

// Only a capital first letter in the original carries over into the replacement. A lowercase
// original does not lower an all-capital replacement, and an empty original or a replacement
// starting with a digit leaves it unchanged. Uppercasing uses full mapping, so "ß" turns into two
// letters.
TEST(VocabularyRescorerTextTest, CapitalisationFollowsTheOriginalsFirstLetter) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Bell", "velmora", "Velmora"},
        {"bell", "VELMORA", "VELMORA"},
        {"bell", "velmora", "velmora"},
        {"Bell", "Velmora", "Velmora"},
        {"", "velmora", "velmora"},
        {"\u00c9cole", "\u00df-tier", "SS-tier"},  // the uppercased letter may be longer
        {"Bell", "1password", "1password"},
    };
    for (const auto& [original, replacement, expected] : cases) {
        EXPECT_EQ(VocabularyRescorer::matchCapitalization(original, replacement), expected)
            << original << " / " << replacement;
    }
}

// applyLengthGuard returns its fourth argument or more. With these inputs the three- and
// four-letter words raise it to 0.8, the five- and six-letter words leave it alone, and an
// incoming 0.9 stays 0.9. The span guard raises the value to 0.85 when a span holds a span stop
// word and keeps any higher value.
TEST(VocabularyRescorerTextTest, GuardsRaiseTheThreshold) {
    auto log = hubtest::RecordingLog::shared();
    log->clear();
    const auto r = rescorer({}, true);
    EXPECT_FLOAT_EQ(r.applyLengthGuard("vel", "Velmor", 0.6f, 0.5f), 0.8f);   // ratio 0.5
    EXPECT_FLOAT_EQ(r.applyLengthGuard("velm", "Velmor", 0.6f, 0.5f), 0.8f);  // 0.67, 4 letters
    EXPECT_FLOAT_EQ(r.applyLengthGuard("velmo", "Velmorana", 0.6f, 0.5f), 0.5f) << "5 letters";
    EXPECT_FLOAT_EQ(r.applyLengthGuard("vel", "Velmor", 0.6f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(r.applyLengthGuard("velmor", "Velmora", 0.6f, 0.5f), 0.5f);  // ratio 0.86
    EXPECT_FLOAT_EQ(r.applySpanStopwordGuard({"the", "cube"}, 0.55f), 0.85f);
    EXPECT_FLOAT_EQ(r.applySpanStopwordGuard({"zhe", "cube"}, 0.55f), 0.55f);
    EXPECT_FLOAT_EQ(r.applySpanStopwordGuard({"of", "the"}, 0.9f), 0.9f);
    // The stop-word line is still written for "of the", where 0.9 is kept and reported as it is,
    // while the "zhe cube" span logs nothing.
    EXPECT_EQ(log->messages("VocabularyRescorer"),
              (std::vector<std::string>{
                  "    [LENGTH] 'vel' too short (ratio=0.50), raising threshold to 0.80",
                  "    [LENGTH] 'velm' too short (ratio=0.67), raising threshold to 0.80",
                  "    [STOPWORD] span 'the cube' contains stopword, raising threshold to 0.85",
                  "    [STOPWORD] span 'of the' contains stopword, raising threshold to 0.90"}))
        << "the length line only when the incoming threshold is met";
    // The two stop-word lists differ in size and content: "thought" is in the general list but not
    // in the list used for spans.
    EXPECT_EQ(VocabularyRescorer::spanStopWords().size(), 83u);
    EXPECT_EQ(VocabularyRescorer::stopWords().size(), 122u);
    EXPECT_TRUE(VocabularyRescorer::stopWords().contains("the"));
    EXPECT_TRUE(VocabularyRescorer::stopWords().contains("thought"));
    EXPECT_FALSE(VocabularyRescorer::spanStopWords().contains("thought"));
}

}  // namespace
}  // namespace sonaveil::test
