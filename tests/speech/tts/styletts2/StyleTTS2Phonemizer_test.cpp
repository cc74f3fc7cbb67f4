// The StyleTTS2 symbol table, text cleaner and phonemizer (lexicon, G2P, graphemes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Phonemizer.hpp"

namespace sonaveil {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Cleaner = StyleTTS2TextCleaner;

// The table holds 177 symbols and the index has as many keys, so no symbol appears twice. The
// pinned ids fix positions such as the pad "$" at 0, space at 16 and the two-code-point symbol at
// 174.
TEST(StyleTTS2TextCleanerTest, SymbolTableAndEncoding) {
    const auto& symbols = Cleaner::symbols();
    ASSERT_EQ(symbols.size(), 177u);
    EXPECT_EQ(Cleaner::symbolToIndex().size(), 177u);
    const std::pair<std::string, std::int32_t> ids[] = {
        {"$", 0},        {" ", 16},       {";", 1},           {"\u201D", 15}, {"A", 17},
        {"a", 43},       {"\u0251", 69},  {"\u00E7", 78},     {"\u02C8", 156}, {"\u2198", 173},
        {"'\u0329", 174}, {"'", 175},      {"\u1D7B", 176},
    };
    for (const auto& [symbol, id] : ids) EXPECT_EQ(Cleaner::symbolToIndex().at(symbol), id) << symbol;

    const struct {
        std::string text;
        bool pad;
        std::vector<std::int32_t> ids;
    } cases[] = {
        {"", true, {0}},
        {"", false, {}},
        {"\u1D7B", false, {176}},
        {"'\u0329", false, {174}},
        {"n\u0329", false, {}},  // one character outside the table
        {"XYZ", false, {40, 41, 42}},
        {" , ", true, {0, 16, 3, 16}},
        {"a7(b", false, {43, 44}},  // digits and most punctuation are dropped
    };
    // encode looks up each character and drops any that is not in the table; with pad true it puts
    // the pad id 0 in front, so an empty text gives just {0}. A letter with a combining mark
    // counts as one character, so "n" plus the mark is not found and nothing is emitted, while the
    // apostrophe with the same mark is its own table entry.
    for (const auto& c : cases) {
        EXPECT_EQ(Cleaner::encode(c.text, c.pad), c.ids) << c.text;
    }
}

// Holds the scripted G2P answer per word, and records every word the phonemizer asked about, in
// order.
struct G2PScript {
    std::map<std::string, std::optional<std::vector<std::string>>> answers;
    std::vector<std::string> asked;
};

// Wraps the script as the G2P callback. The callback records the word, throws for "boom", and
// answers nullopt for any word without a scripted answer.
StyleTTS2Phonemizer phonemizer(std::shared_ptr<G2PScript> script,
                               StyleTTS2Phonemizer::Lexicon lower = {},
                               StyleTTS2Phonemizer::Lexicon caseSensitive = {}) {
    return StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive),
                               [script](std::string_view word) -> std::optional<std::vector<std::string>> {
                                   const std::string w(word);
                                   script->asked.push_back(w);
                                   if (w == "boom") throw std::runtime_error("decoder down");
                                   const auto found = script->answers.find(w);
                                   return found == script->answers.end() ? std::nullopt : found->second;
                               });
}

TEST(StyleTTS2PhonemizerTest, SplitsWordsAndNormalisesKeys) {
    // Punctuation becomes its own token, while apostrophes, hyphens and digits stay inside a word.
    // Any whitespace, including a no-break space, separates words.
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords("Hello, world!"), ElementsAre("Hello", ",", "world", "!"));
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords(" don't\twell-known\n42x "),
                ElementsAre("don't", "well-known", "42x"));
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords("(a)"), ElementsAre("(", "a", ")"));
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords("caf\u00E9\u00A0ok"), ElementsAre("caf\u00E9", "ok"));
    // The lexicon key lower-cases and drops hyphens but keeps apostrophes; a token made only of
    // punctuation has an empty key.
    EXPECT_EQ(StyleTTS2Phonemizer::normalizedKey("Well-Known"), "wellknown");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizedKey("Don't"), "don't");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizedKey("("), "");
    EXPECT_EQ(StyleTTS2Phonemizer::expandDiphthongs("h\u02C8At OIYW"),
              "h\u02C8e\u026At o\u028Aa\u026A\u0254\u026Aa\u028A");
}

// Lookup goes in order: the raw token in the case-sensitive map, the normalised key in the maps,
// G2P on the raw token, and last the token's own graphemes. Lexicon and G2P results then go
// through diphthong expansion, and tokens are joined by single spaces.
TEST(StyleTTS2PhonemizerTest, LexiconThenG2PThenGraphemes) {
    hubtest::RecordingLog& log = *hubtest::RecordingLog::shared();
    const auto script = std::make_shared<G2PScript>();
    script->answers = {{"world", std::vector<std::string>{"w", "\u025C", "l", "d"}},
                       {"Well-Known", std::vector<std::string>{"w", "O"}},
                       {"XYZ", std::nullopt},
                       {"(", std::vector<std::string>{}}};
    const StyleTTS2Phonemizer p = phonemizer(
        script, {{"hello", {"h", "\u0259", "l", "O"}}, {"empty", {}}},
        {{"Hello", {"h", "\u025B", "l", "O"}}, {"cat", {"k", "\u00E6", "t"}}});

    const struct {
        std::string text;
        std::string phonemes;
    } cases[] = {
        {"Hello, world!", "h\u025Blo\u028A , w\u025Cld !"},
        {"hello", "h\u0259lo\u028A"},  // the raw token only in the case-sensitive map
        {"HELLO", "h\u0259lo\u028A"},
        {"CAT", "k\u00E6t"},           // a lower-case case-sensitive entry, through the key
        {"?!", "? !"},
        {"  \n ", ""},
        {"", ""},
        {"Well-Known XYZ", "wo\u028A XYZ"},  // G2P gets the hyphen; graphemes keep capitals
        {"empty boom world", "empty boom w\u025Cld"},  // an empty hit is a miss; a failure passes
    };
    for (const auto& c : cases) EXPECT_EQ(p.phonemize(c.text), c.phonemes) << c.text;
    // G2P is given the raw token with its hyphen and capitals, not the key.
    EXPECT_THAT(script->asked, Contains("Well-Known"));
    EXPECT_THAT(log.messages("StyleTTS2Phonemizer"), Contains("G2P returned nil for 'XYZ'; passing graphemes"));
    EXPECT_THAT(log.messages("StyleTTS2Phonemizer"),
                Contains("G2P failed for 'boom': decoder down; passing graphemes"));
    EXPECT_THAT(log.messages("StyleTTS2Phonemizer"),
                Contains("Phonemized 4 tokens \u2014 lexicon hits: 1, G2P fallback: 1"));
    // The grapheme fallback keeps capitals, so X encodes as 40 right after the pad.
    EXPECT_EQ(Cleaner::encode(p.phonemize("XYZ world"), true).at(1), 40);
    // Whitespace alone phonemizes to nothing and encodes to the pad id only.
    EXPECT_EQ(p.tokenize(" "), std::vector<std::int32_t>{0});
}

// When not a single word resolves through lexicon or G2P, the whole call fails. The error quotes
// at most the first 40 characters of the input as given, leading space included.
TEST(StyleTTS2PhonemizerTest, NothingResolvedFails) {
    hubtest::RecordingLog& log = *hubtest::RecordingLog::shared();
    // Clears the shared log so the final check sees only this test's messages.
    log.clear();
    const auto script = std::make_shared<G2PScript>();
    script->answers = {{"(", std::nullopt}};
    const StyleTTS2Phonemizer p = phonemizer(script);
    const struct {
        std::string text;
        std::string head;
    } cases[] = {
        {"(", "("},
        {" zzz qqq", " zzz qqq"},
        {std::string(45, 'x'), std::string(40, 'x')},
    };
    for (const auto& c : cases) {
        try {
            p.phonemize(c.text);
            ADD_FAILURE() << c.text;
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='" +
                          c.head + "')");
        }
    }
    // Without a lexicon nothing is counted.
    EXPECT_THAT(log.messages("StyleTTS2Phonemizer"),
                Not(Contains(::testing::StartsWith("Phonemized"))));
}

}  // namespace
}  // namespace sonaveil
