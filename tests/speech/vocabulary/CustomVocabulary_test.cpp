// Custom vocabulary records, their two file formats, term sanitising and the biasing constants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/ContextBiasingConstants.hpp"
#include "sonaveil/vocabulary/CustomVocabularyConfig.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Each test gets its own temporary directory for vocabulary files and a handle on the process-wide
// recording log, so the loaders' warnings can be read back and compared.
class CustomVocabularyTest : public ::testing::Test {
  protected:
    // The recording log is shared across tests, so clearing it here keeps warnings logged by an
    // earlier test out of this test's expectations.
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    // Every call writes a new file (vocabulary0, vocabulary1, ...), so cases in a loop never read
    // one another's content. Binary mode passes line endings and separators to the loader byte for
    // byte.
    fs::path write(const std::string& content) {
        const fs::path file = dir_.path() / ("vocabulary" + std::to_string(files_++));
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    // Only messages logged under the "CustomVocabulary" category count as warnings here.
    Strings warnings() { return log_->messages("CustomVocabulary"); }

    testsupport::TempDir dir_;
    int files_ = 0;
    std::shared_ptr<hubtest::RecordingLog> log_;
};

// A missing or null threshold takes its default and a given one overrides it. Unknown keys such as
// "other" are ignored, an integer like -3 is read as a float, and with a repeated key the later
// value wins, so 0.1 then 0.2 gives 0.2.
TEST_F(CustomVocabularyTest, JsonThresholdsDefaultWhenAbsentOrNull) {
    struct Case {
        const char* json;
        float alpha, minCtcScore, minSimilarity, minCombined;
        int minTermLength;
    };
    const Case cases[] = {
        {R"({"terms": []})", 0.5f, -12.0f, 0.52f, 0.54f, 3},
        {R"({"terms": [], "minTermLength": null, "alpha": null})", 0.5f, -12.0f, 0.52f, 0.54f, 3},
        {R"({"terms": [], "alpha": 0.9, "minCtcScore": -3, "minSimilarity": 0.7,
             "minCombinedConfidence": 0.6, "minTermLength": 5, "other": [1]})",
         0.9f, -3.0f, 0.7f, 0.6f, 5},
        {R"({"terms": [], "alpha": 0.1, "alpha": 0.2})", 0.2f, -12.0f, 0.52f, 0.54f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto context = CustomVocabularyContext::load(write(c.json));
        EXPECT_TRUE(context.terms.empty());
        EXPECT_EQ(context.alpha, c.alpha);
        EXPECT_EQ(context.minCtcScore, c.minCtcScore);
        EXPECT_EQ(context.minSimilarity, c.minSimilarity);
        EXPECT_EQ(context.minCombinedConfidence, c.minCombined);
        EXPECT_EQ(context.minTermLength, c.minTermLength);
    }
    // A context built from terms alone has the same defaults.
    const CustomVocabularyContext built{{CustomVocabularyTerm("x")}};
    EXPECT_EQ(built.alpha, 0.5f);
    EXPECT_EQ(built.minCtcScore, -12.0f);
    EXPECT_EQ(built.minSimilarity, 0.52f);
    EXPECT_EQ(built.minCombinedConfidence, 0.54f);
    EXPECT_EQ(built.minTermLength, 3);
}

// Each document breaks one rule: no "terms", a term without text, text that is not a string,
// "terms" as an object, a fractional minTermLength, a non-integer token id, truncated input, or an
// array at the top level. Any of these makes load throw instead of returning a partial context.
TEST_F(CustomVocabularyTest, MalformedJsonFailsToLoad) {
    for (const char* json :
         {R"({"alpha": 0.5})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
          R"({"terms": {}})", R"({"terms": [], "minTermLength": 2.5})",
          R"({"terms": [{"text": "a", "tokenIds": [1, "2"]}]})", R"({"terms": [)", R"([])"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(CustomVocabularyContext::load(write(json)), std::exception);
    }
    // A file that does not exist throws as well.
    EXPECT_THROW(CustomVocabularyContext::load(dir_.path() / "missing.json"), std::exception);
}

// Warnings quote the term as it was written and come in term order, with several findings joined
// into one line, as for R2D2. A term left empty after sanitising is warned about and then skipped.
TEST_F(CustomVocabularyTest, JsonTermsAreSanitisedWithWarningsInOrder) {
    const auto context = CustomVocabularyContext::load(write(R"({"terms": [
        {"text": "Café", "weight": 2.5},
        {"text": "R2D2"},
        {"text": "\n\t"},
        {"text": "New\nYork", "aliases": ["", "NYC"]},
        {"text": "New York", "aliases": [""], "tokenIds": [4, -1], "ctcTokenIds": [7]}
    ]})"));
    EXPECT_EQ(warnings(), (Strings{
                              "Term 'Café': contains diacritics - consider adding ASCII alias",
                              "Term 'R2D2': contains numbers, contains unusual characters",
                              "Term '\n\t': contains control characters",
                              "Term '\n\t' is empty after sanitization, skipping",
                              "Term 'New\nYork': contains control characters",
                          }));
    // Five terms go in and four come out, because "\n\t" sanitises to nothing.
    ASSERT_EQ(context.terms.size(), 4u);
    EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Café", 2.5f));
    EXPECT_EQ(context.terms[1].text(), "R2D2");
    // The line feed is removed from the text, the empty alias is dropped and "NYC" stays; the
    // aliases themselves produce no warning.
    EXPECT_EQ(context.terms[2], CustomVocabularyTerm("NewYork", std::nullopt, Strings{"NYC"}));
    // An alias list holding only "" ends up absent rather than empty, and token ids are kept as
    // given, -1 included.
    EXPECT_EQ(context.terms[3], CustomVocabularyTerm("New York", std::nullopt, std::nullopt,
                                                     std::vector<int>{4, -1}, std::vector<int>{7}));
    EXPECT_EQ(context.terms[3].textLowercased(), "new york");
}

// sanitizeTermText only removes characters and never trims. Some characters are flagged yet kept,
// as the zero-width joiner shows, while tabs and line breaks are flagged and removed. A combining
// accent counts as a diacritic.
TEST_F(CustomVocabularyTest, SanitisingKeepsSpacesAndListsWhatLooksUnusual) {
    struct Case {
        const char* in;
        const char* out;
        Strings warnings;
    };
    const Case cases[] = {
        {"O'Brien-Smith", "O'Brien-Smith", {}},
        {"  ", "  ", {}},                                         // never trimmed
        {"a\u00a0b c", "a\u00a0b c", {}},                         // space-type whitespace
        {"a\u00a0b\tc", "abc", {"contains control characters"}},  // a tab is a control character
        {"a\u200db", "a\u200db", {"contains control characters", "contains unusual characters"}},
        {"a\r\nb\u2028c d", "abc d", {"contains control characters"}},
        {"e\u0301", "e\u0301", {"contains diacritics - consider adding ASCII alias"}},
        {"C++", "C++", {"contains unusual characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The result carries both the cleaned text and the findings, with control before unusual,
        // and numbers before unusual as the R2D2 case above shows.
        const auto result = CustomVocabularyContext::sanitizeTermText(c.in);
        EXPECT_EQ(result.text, c.out);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

// In the plain-text format each line holds one term, written as "text: alias, alias". Aliases are
// trimmed and empty ones dropped, indented '#' lines and blank lines are skipped, and every term
// gets weight 10. The escaped separators in the buffer also end lines, which is why six terms come
// out of it.
TEST_F(CustomVocabularyTest, PlainTextLinesGiveTermsAndAliases) {
    const auto context =
        CustomVocabularyContext::loadFromSimpleFormat(write("  # note\r\n"
                                                            "Kubernetes: k8s, kube ,, \r\n"
                                                            ": x\n"
                                                            "\n"
                                                            "a:b:c\u2028"
                                                            "  \tPostgreSQL\t \x0b"
                                                            "Caf\xc3\xa9\xe2\x80\xa9"
                                                            "only:  , \x0c"
                                                            "New\x01York\n"));
    // The comment line, the line ": x" with no text and the blank line give no term.
    ASSERT_EQ(context.terms.size(), 6u);
    EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Kubernetes", 10.0f, Strings{"k8s", "kube"}));
    // Only the first colon splits text from aliases, so "a:b:c" gives the text "a" and the alias
    // "b:c".
    EXPECT_EQ(context.terms[1], CustomVocabularyTerm("a", 10.0f, Strings{"b:c"}));
    // Tabs and spaces around the text are trimmed.
    EXPECT_EQ(context.terms[2], CustomVocabularyTerm("PostgreSQL", 10.0f));
    EXPECT_EQ(context.terms[3], CustomVocabularyTerm("Café", 10.0f));
    // An alias part holding only spaces and commas leaves the aliases absent.
    EXPECT_EQ(context.terms[4], CustomVocabularyTerm("only", 10.0f));
    EXPECT_EQ(context.terms[5].text(), "New\x01York")
        << "control characters that are not spaces stay";
    // The plain-text format has no threshold fields, so minTermLength keeps its default of 3.
    EXPECT_EQ(context.minTermLength, 3);
    EXPECT_TRUE(warnings().empty()) << "the plain-text loader logs nothing";
    // A line of invalid UTF-8 fails the whole load, even when a good line comes before it.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("ok\n\xff\xfe\n")),
                 std::exception);
}

TEST_F(CustomVocabularyTest, LowercaseFormIsDerivedWithoutALocale) {
    EXPECT_EQ(CustomVocabularyTerm("ÉCOLE").textLowercased(), "école");
    EXPECT_EQ(CustomVocabularyTerm("İSTANBUL").textLowercased(), "i\u0307stanbul");
}

// encode writes compact JSON with keys in alphabetical order and leaves out every unset optional,
// so "Cd" is written as text only and alpha does not appear.
TEST_F(CustomVocabularyTest, ConfigEncodingLeavesAbsentValuesOut) {
    CustomVocabularyConfig config;
    // The term arguments are text, weight, aliases, tokenIds and ctcTokenIds, as the encoded names
    // show.
    config.terms = {CustomVocabularyTerm("Ab", 1.5f, Strings{"x"}, std::vector<int>{1},
                                         std::vector<int>{2, -1}),
                    CustomVocabularyTerm("Cd")};
    config.minTermLength = 4;
    const std::string json = config.encode();
    EXPECT_EQ(json, R"({"minTermLength":4,"terms":[{"aliases":["x"],"ctcTokenIds":[2,-1],)"
                    R"("text":"Ab","tokenIds":[1],"weight":1.5},{"text":"Cd"}]})");
    // Decoding the encoded text gives equal terms back, and the omitted alpha stays unset.
    const CustomVocabularyConfig back = CustomVocabularyConfig::decode(json);
    EXPECT_EQ(back.terms, config.terms);
    EXPECT_EQ(back.minTermLength, 4);
    EXPECT_FALSE(back.alpha);
}

// Up to 10 terms gives 0.50, 11 to 100 gives 0.55 and more than 100 gives 0.60. Zero and negative
// counts fall in the smallest class, and cbw is 4.5 in all three classes.
TEST(ContextBiasingConstantsTest, VocabularySizeClasses) {
    using ContextBiasingConstants::vocabSizeConfig;
    const std::pair<int, float> cases[] = {{-1, 0.50f},  {0, 0.50f},   {10, 0.50f},  {11, 0.55f},
                                           {100, 0.55f}, {101, 0.60f}, {5000, 0.60f}};
    for (const auto& [terms, similarity] : cases) {
        SCOPED_TRACE(terms);
        EXPECT_EQ(vocabSizeConfig(terms).minSimilarity, similarity);
        EXPECT_EQ(vocabSizeConfig(terms).cbw, 4.5f);
    }
}

}  // namespace
}  // namespace sonaveil::test
