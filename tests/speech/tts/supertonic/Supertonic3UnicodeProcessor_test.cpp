// Chunking, normalisation and indexing of Supertonic-3 text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonaveil/tts/supertonic/Supertonic3Constants.hpp"
#include "sonaveil/tts/supertonic/Supertonic3UnicodeProcessor.hpp"

namespace sonaveil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using P = Supertonic3UnicodeProcessor;

// Each index maps to itself, so ids equal the scalars they encode.
std::vector<std::int64_t> identity(std::size_t size) {
    std::vector<std::int64_t> table(size);
    for (std::size_t i = 0; i < size; ++i) table[i] = static_cast<std::int64_t>(i);
    return table;
}

TEST(Supertonic3ChunkingTest, ExamplesChunkAsExpected) {
    // 150 characters, past the 110 limit, with commas as the only break points inside the
    // sentence.
    const std::string sentence150 =
        "one two three four five six seven eight nine ten, eleven twelve thirteen fourteen "
        "fifteen sixteen, seventeen eighteen nineteen twenty twentyone twenty";
    ASSERT_EQ(sentence150.size(), 150u);
    struct Case {
        std::string text;
        int maxLength;
        std::vector<std::string> chunks;
    };
    // The cases show that sentences are only split when the limit requires it, that short
    // sentences are merged up to the limit, that a single line break keeps one chunk, and that a
    // run with no break point stays whole even past the limit.
    const std::vector<Case> cases = {
        {"", 110, {}},
        {" \n \n\t ", 110, {}},
        {"  One. Two! Three?  ", 110, {"One. Two! Three?"}},
        {"First paragraph.\n\nSecond paragraph.", 110, {"First paragraph.", "Second paragraph."}},
        {"First line.\nSecond line.", 110, {"First line.\nSecond line."}},
        {"Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"Hi. Yo. Ok. This is a much longer one.", 30, {"Hi. Yo. Ok.", "This is a much longer one."}},
        {sentence150, 110,
         {"one two three four five six seven eight nine ten, eleven twelve thirteen fourteen "
          "fifteen sixteen",
          "seventeen eighteen nineteen twenty twentyone twenty"}},
        {std::string(150, 'a'), 110, {std::string(150, 'a')}},
        {"alpha beta gamma delta", 11, {"alpha beta", "gamma delta"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P::chunkText(c.text, c.maxLength), c.chunks) << c.text;
    }
    // Characters, not bytes: 100 two-byte letters fit 110.
    std::string accented;
    // Each é is two UTF-8 bytes, so this is 200 bytes but 100 characters.
    for (int i = 0; i < 100; ++i) accented += "\u00E9";
    EXPECT_EQ(P::chunkText(accented, 110).size(), 1u);
}

TEST(Supertonic3ChunkingTest, ChunkLengthDependsOnTheExactLanguage) {
    EXPECT_EQ(Supertonic3Constants::chunkMaxLength("ko"), 90);
    EXPECT_EQ(Supertonic3Constants::chunkMaxLength("ja"), 90);
    EXPECT_EQ(Supertonic3Constants::chunkMaxLength("en"), 110);
    // The match is exact and case-sensitive, so "KO" falls back to the 110 default.
    EXPECT_EQ(Supertonic3Constants::chunkMaxLength("KO"), 110);
}

TEST(Supertonic3NormalisationTest, ExamplesNormaliseAsExpected) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello", "<en>Hello.</en>"},
        {"Hello!", "<en>Hello!</en>"},
        {"Wait\u2026", "<en>Wait...</en>"},
        {"Mail me @ home, e.g., today", "<en>Mail me at home, for example, today.</en>"},
        {"word , next", "<en>word, next.</en>"},
        {"word  , next", "<en>word , next.</en>"},
        {"\u201C\u201DHi", "<en>\"Hi.</en>"},
        {"a\U0001F600b", "<en>ab.</en>"},
        {"x \u2013 y_z [a] b|c d/e #f \u2192 g", "<en>x - y z a b c d e f g.</en>"},
        {"\u00A9 2024 C:\\path", "<en>2024 C:path.</en>"},
        {"it\u2019s ``done''", "<en>it's'done'</en>"},
        {"  many \t\n spaces  ", "<en>many spaces.</en>"},
        {"ends \u00BB", "<en>ends \u00BB</en>"},
        // The space before an apostrophe goes like the one before a comma, opening or closing.
        {"the dogs ' bones", "<en>the dogs' bones.</en>"},
        {"He said 'hi'", "<en>He said'hi'</en>"},
        {"He said  'hi'", "<en>He said 'hi'</en>"},
    };
    for (const auto& [text, tagged] : cases) EXPECT_EQ(P::preprocessText(text, "en"), tagged) << text;
    // An unlisted code such as "na" is still tagged by preprocessText.
    EXPECT_EQ(P::preprocessText("Hi", "na"), "<na>Hi.</na>");
}

TEST(Supertonic3IndexingTest, RowsAndMasksFollowTheTaggedScalars) {
    const P processor(identity(0x3200));
    const auto hi = processor.process({"Hi."}, {"en"});
    ASSERT_EQ(hi.rows.size(), 1u);
    const std::string tagged = "<en>Hi.</en>";
    // The tagged text is 12 scalars, all ASCII.
    ASSERT_EQ(tagged.size(), 12u);
    for (std::size_t k = 0; k < 128; ++k) {
        // Positions past the tagged text are padded with id 0 and mask 0.
        EXPECT_EQ(hi.rows[0][k], k < 12 ? static_cast<std::int64_t>(tagged[k]) : 0) << k;
        EXPECT_EQ(hi.masks[0][0][k], k < 12 ? 1.0f : 0.0f) << k;
    }
    // é decomposes into two scalars; a scalar beyond the table gets -1.
    const P small(identity(0x80));
    const auto accent = small.process({"\u00E9"}, {"en"});
    // Positions 4 to 6 follow the four scalars of "<en>".
    EXPECT_THAT(std::vector<std::int64_t>(accent.rows[0].begin() + 4, accent.rows[0].begin() + 7),
                ElementsAre('e', -1, '.'));
    // Past 128 scalars the row is full and the closing tag is dropped.
    const auto longText = processor.process({std::string(200, 'a')}, {"en"});
    EXPECT_EQ(longText.rows[0][127], 'a');
    EXPECT_EQ(std::count(longText.masks[0][0].begin(), longText.masks[0][0].end(), 1.0f), 128);
}

TEST(Supertonic3IndexingTest, RefusesUnknownLanguagesAndEmptyText) {
    const P processor(identity(0x80));
    struct Case {
        std::string text, language;
        Supertonic3Error::Kind kind;
    };
    const std::vector<Case> cases = {
        {"Hi", "EN", Supertonic3Error::Kind::unsupportedLanguage},
        {"Hi", "xx", Supertonic3Error::Kind::unsupportedLanguage},
        {"   ", "en", Supertonic3Error::Kind::emptyText},
        {"\U0001F600\U0001F680", "en", Supertonic3Error::Kind::emptyText},
        {"\u00A9\\", "en", Supertonic3Error::Kind::emptyText},
    };
    for (const Case& c : cases) {
        try {
            processor.process({c.text}, {c.language});
            ADD_FAILURE() << c.text << " " << c.language;
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text << " " << c.language;
        }
    }
    // "na" is accepted by process too, while "EN" and "xx" are refused.
    EXPECT_NO_THROW(processor.process({"Hi"}, {"na"}));
    // One text with two languages is a caller error, not a Supertonic3Error.
    EXPECT_THROW(processor.process({"Hi", "Yo"}, {"en"}), std::invalid_argument);
}

TEST(Supertonic3IndexingTest, ChunksTooLongForARowSplitAtWords) {
    // 110 letters of which the tag and the full stop add 10: too long only after normalising
    // "@" into " at ".
    std::string chunk;
    // 30 x 4 = 120 characters; with each "@" read as " at ", the tagged text passes the 128-id
    // row.
    for (int i = 0; i < 30; ++i) chunk += "a@b ";
    const auto fitted = P::fitToIndexRow(chunk, "en");
    ASSERT_GT(fitted.pieces.size(), 1u);
    // Every split fell on a space, so no word was cut.
    EXPECT_FALSE(fitted.cutWord);
    std::string joined;
    for (const std::string& piece : fitted.pieces) {
        EXPECT_LE(P::preprocessText(piece, "en").size(), 128u) << piece;
        joined += piece + " ";
    }
    // The chunk ends in a space, so the pieces joined with one space each rebuild it exactly.
    EXPECT_EQ(joined, chunk);
    EXPECT_THAT(P::fitToIndexRow("short one", "en").pieces, ElementsAre("short one"));

    const auto word = P::fitToIndexRow("hi " + std::string(150, 'w') + " there", "en");
    EXPECT_TRUE(word.cutWord);
    // The over-long word cannot be split and is kept whole as its own piece, with cutWord set.
    EXPECT_THAT(word.pieces, ElementsAre("hi", std::string(150, 'w'), "there"));
    // Empty input gives a single empty piece rather than none.
    EXPECT_THAT(P::fitToIndexRow("", "en").pieces, ElementsAre(""));
    EXPECT_THAT(P::chunkText("\n\n", 110), IsEmpty());
}

}  // namespace
}  // namespace sonaveil
