/*
 * Tests each text step of the synthesizer on its own: sentence, clause and word splitting,
 * chunking under a token budget, preparing a chunk and its tail, the frame budget, and turning
 * token ids into embedding rows. A character tokenizer, in which each character is its own piece,
 * keeps token counts easy to work out by hand.
 */
#include <gtest/gtest.h>

#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil {
namespace pocketttssynthesizertext_test {

using namespace pockettest;
using namespace PocketTtsSynthesizer;
using Strings = std::vector<std::string>;
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;

// Built once and shared by every splitting and chunking test.
const SentencePieceTokenizer& characters() {
    static const SentencePieceTokenizer tokenizer(tokenizerModel(characterVocabulary()));
    return tokenizer;
}

// Abbreviations ("dept."), a lone capital ("B.") and decimals do not end a sentence, and "fig."
// counts as an abbreviation only in French. "!" splits even with no space after it, each dot of
// "..." stands alone, and blank text gives no sentence.
TEST(PocketTtsChunking, SentenceEnds) {
    struct Case {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    const Case cases[] = {
        {"The dept. closed. We left.", english, {"The dept. closed.", "We left."}},
        {"Plan B. Go", english, {"Plan B. Go"}},
        {"It costs 3.50 now.", english, {"It costs 3.50 now."}},
        {"Voir fig. 2", french, {"Voir fig. 2"}},
        {"Voir fig. 2", english, {"Voir fig.", "2"}},
        {"Wait!Now", english, {"Wait!", "Now"}},
        {"So... yes?", english, {"So.", ".", ".", "yes?"}},
        {"  \t  ", english, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitSentences(c.text, c.language), c.sentences) << c.text;
    }
}

TEST(PocketTtsChunking, ClausesAndWords) {
    // A comma between digits is not a clause break, and a leading comma becomes a clause of its
    // own.
    EXPECT_EQ(splitClauses("1,000 and 2,5"), Strings{"1,000 and 2,5"});
    EXPECT_EQ(splitClauses("red, green; blue: done"), (Strings{"red,", "green;", "blue:", "done"}));
    EXPECT_EQ(splitClauses(",x,"), (Strings{",", "x,"}));
    // "▁aa▁bb▁cc" is 9 tokens.
    EXPECT_EQ(splitByWords("aa bb cc dd e", characters(), 9), (Strings{"aa bb cc", "dd e"}));
    // Word splits are balanced: four two-letter words split two and two, not three and one. A word
    // longer than the budget stays whole as its own piece.
    EXPECT_EQ(splitByWords("aa bb cc dd", characters(), 9), (Strings{"aa bb", "cc dd"}));
    EXPECT_EQ(splitByWords("a verylongwordhere b", characters(), 5),
              (Strings{"a", "verylongwordhere", "b"}));
    EXPECT_EQ(splitByWords("verylongwordhere", characters(), 5), Strings{"verylongwordhere"});
    // A long sentence is cut at clauses first; only a clause still over 9 tokens is then cut by
    // words.
    EXPECT_EQ(splitLongSentence("aa, bb, cc dd ee ff", characters(), 9),
              (Strings{"aa, bb,", "cc dd", "ee ff"}));
}

// Curly quotes become plain ones, and empty text still gives one empty chunk. Pieces cut from
// inside a sentence after its first piece are flagged as mid-sentence, and a line break within a
// sentence is kept.
TEST(PocketTtsChunking, Chunks) {
    struct Case {
        const char* text;
        std::int64_t budget;
        std::vector<TextChunk> chunks;
    };
    const Case cases[] = {
        {"  \u201CHi.\u201D It\u2019s me.\n", 50, {{"\"Hi.\" It's me.", false}}},
        {"", 50, {{"", false}}},
        {" \n\t ", 50, {{"", false}}},
        {"The dept. closed. We left.", 20, {{"The dept. closed.", false}, {"We left.", false}}},
        {"Hi. Yo. aa bb cc dd ee ff gg hh.", 9,
         {{"Hi. Yo.", false}, {"aa bb cc", false}, {"dd ee ff", true}, {"gg hh.", true}}},
        {"Line one\nline two. End.", 20, {{"Line one\nline two.", false}, {"End.", false}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunkText(c.text, characters(), c.budget, english), c.chunks) << c.text;
    }
}

// A chunk under five words gets eight leading spaces and a tail of 3; a chunk of five or more gets
// no spaces and a tail of 1. The first letter is capitalised ("ß" becomes "SS"), and a trailing
// comma or ";:" becomes a period. Mid-sentence text only has its blanks collapsed and its quotes
// normalised, and guillemets become quotes only in French.
TEST(PocketTtsPreparation, Table) {
    struct Case {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        const char* prepared;
        std::int64_t framesAfterEos;
    };
    const Case cases[] = {
        {"hello world", false, english, "        Hello world.", 3},
        {"one two three four five", false, english, "One two three four five.", 1},
        {"Is it?", false, english, "        Is it?", 3},
        {"and then,", false, english, "        And then.", 3},
        {"and then,", true, english, "and then,", 1},
        {"  a\n  b\tc ", true, english, "a b c", 1},
        {"", false, english, "        ", 3},
        {"\u201Cquoted\u201D \u2018x\u2019", true, english, "\"quoted\" 'x'", 1},
        {"\u00ABoui\u00BB", true, french, "\"oui\"", 1},
        {"\u00ABoui\u00BB", true, english, "\u00ABoui\u00BB", 1},
        {"\u00dfa b;:", false, english, "        SSa b.", 3},
        {"42 rue", false, english, "        42 rue.", 3},
    };
    for (const Case& c : cases) {
        const auto [prepared, frames] = prepareText(c.text, c.mid, c.language);
        EXPECT_EQ(prepared, c.prepared) << c.text;
        EXPECT_EQ(frames, c.framesAfterEos) << c.text;
    }
}

// The cases fit 25 frames plus 12.5 per word, rounded down: one word gives 37, two words give 50
// and ten give 150. Extra spaces add no word.
TEST(PocketTtsPreparation, FrameBudgets) {
    EXPECT_EQ(maxFrames(""), 25);
    EXPECT_EQ(maxFrames("word"), 37);
    EXPECT_EQ(maxFrames("a b c d e f g h i j"), 150);
    EXPECT_EQ(maxFrames("a  b"), 50);
    // Words on separate lines each count.
    EXPECT_EQ(maxFrames("a\nb\nc\nd"), 75);
}

// Ids outside [0, 3) are clamped with a warning on stderr. Id 3 lands in the last row, whose first
// value is 2, and id -5 lands in row 0, whose first value is 0. Row 1, column 5 reads 1.0005.
TEST(PocketTtsPreparation, IdsAndEmbeddings) {
    const SentencePieceTokenizer small(tokenizerModel(smallVocabulary()));
    EXPECT_TRUE(tokenIds("", small).empty());
    EXPECT_EQ(tokenIds("Hello world.", small), (std::vector<std::int64_t>{2, 3, 8}));
    const std::vector<float> table = embeddingTable(3);
    EXPECT_TRUE(textEmbeddings({}, table).empty());
    ::testing::internal::CaptureStderr();
    const auto rows = textEmbeddings({1, 3, -5}, table);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][5], 1.0005f);
    EXPECT_EQ(rows[1][0], 2.0f);  // the id V takes row V - 1
    EXPECT_EQ(rows[2][0], 0.0f);
    EXPECT_EQ(rows[2].size(), 1024u);
    EXPECT_NE(log.find("[WARN] [Sonaveil.PocketTtsSynthesizer] Token ID 3 out of range [0, 3), clamping"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Token ID -5 out of range [0, 3), clamping"), std::string::npos) << log;
}

}  // namespace pocketttssynthesizertext_test
}  // namespace sonaveil
