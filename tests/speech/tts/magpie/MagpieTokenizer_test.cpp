// Magpie's tokenizers: the padded row, phoneme words and spelled ones, German heteronyms,
// characters, Mandarin phrases and tones, IPA spans, and the files each one needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>

#include "TempDir.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"
#include "tts/magpie/MagpieTestSupport.hpp"

namespace sonaveil::magpietest {
namespace {

// End-of-sequence id given to every tokenizer in these tests.
constexpr std::int32_t kEos = 99;

// dir_ must be declared before tokenizer_ because tokenizer_'s initializer calls dir(). The files
// are only written in SetUp, after tokenizer_ exists, so the tokenizer must not need them before
// it encodes.
class MagpieTokenizerTest : public ::testing::Test {
  protected:
    void SetUp() override { writeTokenizerFolder(dir()); }
    fs::path dir() const { return dir_.path() / "tokenizer"; }
    // Returns only the real part of the padded row, the first realLength ids, including the end
    // id. allowIpa sets allowIpaOverride and is on by default.
    std::vector<std::int32_t> ids(std::string_view text, MagpieLanguage language,
                                  bool allowIpa = true) {
        MagpieSynthesisOptions options;
        options.allowIpaOverride = allowIpa;
        const MagpieTokenizedText row = tokenizer_.encode(text, language, options);
        return {row.paddedIds.begin(), row.paddedIds.begin() + row.realLength};
    }

    testsupport::TempDir dir_;
    MagpieTokenizer tokenizer_{dir(), kEos};
};

TEST_F(MagpieTokenizerTest, RowsArePaddedAndEndWithTheEndOfSequenceId) {
    // Empty input still yields one real token, the end id, followed by 255 zero ids whose mask is
    // 0.
    const MagpieTokenizedText empty = tokenizer_.tokenize({});
    EXPECT_EQ(empty.realLength, 1);
    ASSERT_EQ(empty.paddedIds.size(), 256u);
    ASSERT_EQ(empty.mask.size(), 256u);
    EXPECT_EQ(empty.paddedIds[0], kEos);
    EXPECT_EQ(std::count(empty.paddedIds.begin(), empty.paddedIds.end(), 0), 255);
    EXPECT_EQ(empty.mask[0], 1.0f);
    EXPECT_EQ(std::count(empty.mask.begin(), empty.mask.end(), 0.0f), 255);

    struct Case {
        std::vector<std::int32_t> in;
        std::int64_t length;  // 0: too long
    };
    // An end id is added only when the last id is not already one. So 255 sevens become 256 ids,
    // while 256 sevens would need 257 and throw.
    const std::vector<Case> cases = {
        {{7, kEos}, 2},               // already ends with it
        {{kEos, 7}, 3},               // an earlier one changes nothing
        {std::vector<std::int32_t>(255, 7), 256},
        {[] { auto v = std::vector<std::int32_t>(255, 7); v.push_back(kEos); return v; }(), 256},
        {std::vector<std::int32_t>(256, 7), 0},
    };
    for (const Case& c : cases) {
        if (c.length == 0) {
            const MagpieError e = magpieErrorOf([&] { tokenizer_.tokenize(c.in); });
            EXPECT_STREQ(e.what(), "Text produced 257 tokens; Magpie accepts at most 256.");
            continue;
        }
        const MagpieTokenizedText row = tokenizer_.tokenize(c.in);
        EXPECT_EQ(row.realLength, c.length);
        EXPECT_EQ(row.paddedIds[static_cast<std::size_t>(c.length - 1)], kEos);
        EXPECT_EQ(row.mask[static_cast<std::size_t>(c.length - 1)], 1.0f);
        if (c.length < 256) {
            EXPECT_EQ(row.mask[static_cast<std::size_t>(c.length)], 0.0f);
        }
    }
    // The limit holds for text too.
    EXPECT_EQ(magpieErrorOf([&] { ids(std::string(300, 'a'), MagpieLanguage::english); }).kind(),
              MagpieError::Kind::textTooLong);
}

TEST_F(MagpieTokenizerTest, PhonemeWordsSeparatorsAndSpelling) {
    using Piece = MagpiePhonemeTokenizer::Piece;
    // Apostrophes and punctuation split a word into separate pieces, and a tab and a newline each
    // become their own space separator.
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("DON'T!"),
              (std::vector<Piece>{{Piece::Kind::word, "DON"},
                                  {Piece::Kind::separator, "'"},
                                  {Piece::Kind::word, "T"},
                                  {Piece::Kind::separator, "!"}}));
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("a\t\nb"),
              (std::vector<Piece>{{Piece::Kind::word, "a"},
                                  {Piece::Kind::separator, " "},
                                  {Piece::Kind::separator, " "},
                                  {Piece::Kind::word, "b"}}));
    struct Case {
        std::string text;
        MagpieLanguage language;
        std::vector<std::int32_t> ids;
    };
    // Traced through the fixtures: DON gives 44 43 45 (d, oʊ, n) and T gives 46 (t). In "xyß", x
    // and y spell as 33 and 34, and ß comes out as two S tokens, 28 28. German spells "modern" in
    // lowercase letters, 72 74 63 64 77 73, and dann's phonemes map to 63 60 73. French drops the
    // emoji, and the Hindi cluster "का" is 3.
    const std::vector<Case> cases = {
        {"Don't!", MagpieLanguage::english, {44, 43, 45, 2, 46, 3, kEos}},
        // Unknown phonemes are skipped, unknown words spelled, unknown letters dropped.
        {"world xy\u00DF", MagpieLanguage::english, {47, 48, 42, 44, 1, 33, 34, 28, 28, kEos}},
        // A heteronym is spelled although the dictionary has it; German keeps its case.
        {"modern dann", MagpieLanguage::german, {72, 74, 63, 64, 77, 73, 1, 63, 60, 73, kEos}},
        {"bon \u00E9\U0001F600n", MagpieLanguage::french, {1, 2, 3, 4, 5, 3, kEos}},
        // One user-perceived character: the consonant with its vowel sign.
        {"\u0915\u093e\u0915", MagpieLanguage::hindi, {3, 1, kEos}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.text, c.language), c.ids) << c.text;
    }
}

TEST_F(MagpieTokenizerTest, MandarinPhrasesSyllablesAndTones) {
    struct Case {
        std::string text;
        std::vector<std::int32_t> ids;
    };
    // zh and ong are 1 and 2, g and uo 4 and 5, r and en 7 and 8, m and in 11 and 12. Tones 1, 2
    // and 3 are 3, 6 and 13. The two-character phrase gives guo3 (13), not the character table's
    // guo2 (6).
    const std::vector<Case> cases = {
        // zhong1: the phonemes of zhong, then the token of tone 1.
        {"\u4E2D", {1, 2, 3, kEos}},
        // The longest phrase wins over the shorter one at the same place.
        {"\u4E2D\u56FD\u4EBA\u6C11", {1, 2, 3, 4, 5, 6, 7, 8, 6, 11, 12, 13, kEos}},
        {"\u4E2D\u56FD", {1, 2, 3, 4, 5, 13, kEos}},
        // A Latin letter through its table, a token of its own, an unknown one dropped.
        {"A\uFF0C?", {9, 10, kEos}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.text, MagpieLanguage::mandarin), c.ids) << c.text;
    }
    const auto mandarin = MagpieMandarinTokenizer::load(dir());
    // 4 is the length in characters of the longest phrase key.
    EXPECT_EQ(mandarin.maxPhraseLength(), 4);
    std::vector<std::int32_t> out;
    // A syllable without a tone digit, or with a digit missing from the tone table such as 9, gets
    // no tone token. An empty syllable adds nothing, which leaves only 1 2 and 4 5.
    mandarin.appendPinyin({"zhong", "guo9", ""}, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2, 4, 5}));

    // Without a phrase table every character goes to the character table.
    fs::remove(dir() / "mandarin_pypinyin_phrase_dict.json");
    const auto plain = MagpieMandarinTokenizer::load(dir());
    EXPECT_EQ(plain.maxPhraseLength(), 1);
    // Each character now goes through the character table as zhong1 and guo2, so guo ends with
    // tone 2's id, 6.
    EXPECT_EQ(plain.encode("\u4E2D\u56FD"), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(MagpieTokenizerTest, IpaSpans) {
    const std::string text = "hello |h \u0259 l o\u028A|";
    // Two 1s separate the word from the span: the typed space and the boundary before the span.
    // Inside the bars, each space-separated token maps straight to its id.
    EXPECT_EQ(ids(text, MagpieLanguage::english),
              (std::vector<std::int32_t>{40, 41, 42, 43, 1, 1, 40, 41, 42, 43, kEos}));
    // Not allowed: the bars are separators and the IPA characters are spelled or dropped.
    EXPECT_EQ(ids(text, MagpieLanguage::english, false),
              (std::vector<std::int32_t>{40, 41, 42, 43, 1, 5, 17, 1, 1, 21, 1, 24, 5, kEos}));
    EXPECT_EQ(ids("|b o|", MagpieLanguage::french), (std::vector<std::int32_t>{1, 2, kEos}));
    EXPECT_EQ(ids("|zh ong|", MagpieLanguage::mandarin), (std::vector<std::int32_t>{1, 2, kEos}));
    struct Case {
        std::string text;
        MagpieLanguage language;
        const char* message;
    };
    // A span token missing from the table throws, and the message names that table: en, fr or
    // mandarin.
    const std::vector<Case> failures = {
        {"|x|", MagpieLanguage::english,
         "Magpie constants invalid: IPA override token 'x' is not in en token2id map"},
        {"|b x|", MagpieLanguage::french,
         "Magpie constants invalid: IPA override token 'x' is not in fr token2id map"},
        {"ok |x|", MagpieLanguage::mandarin,
         "Magpie constants invalid: IPA override token 'x' is not in mandarin token2id map"},
    };
    for (const Case& c : failures) {
        EXPECT_STREQ(magpieErrorOf([&] { ids(c.text, c.language); }).what(), c.message);
    }
}

TEST_F(MagpieTokenizerTest, MissingFilesAndFilesAddedAfterAFailure) {
    struct Case {
        std::string removed;
        MagpieLanguage language;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"french_chartokenizer_token2id.json", MagpieLanguage::french,
         "Tokenizer data missing for french_chartokenizer_token2id: "
         "french_chartokenizer_token2id.json"},
        {"english_phoneme_phoneme_dict.json", MagpieLanguage::english,
         "Tokenizer data missing for english_phoneme_phoneme_dict: "
         "english_phoneme_phoneme_dict.json"},
        {"mandarin_phoneme_tone_dict.json", MagpieLanguage::mandarin,
         "Tokenizer data missing for mandarin: mandarin_phoneme_tone_dict.json"},
        {"mandarin_phoneme_token2id.json", MagpieLanguage::mandarin,
         "Tokenizer data missing for mandarin_phoneme_token2id: mandarin_phoneme_token2id.json"},
    };
    const auto files = tokenizerFixtures();
    // Each case uses a fresh tokenizer, removes one file and expects a failure naming it. It then
    // restores the file from the fixtures and expects the same tokenizer to succeed, so a failed
    // load is not kept. Two later tokenizer() calls must compare equal.
    for (const Case& c : cases) {
        MagpieTokenizer tokenizer(dir(), kEos);
        fs::remove(dir() / c.removed);
        EXPECT_STREQ(magpieErrorOf([&] { tokenizer.encode("a", c.language, {}); }).what(),
                     c.message);
        writeBytes(dir() / c.removed, files.at(c.removed));
        EXPECT_NO_THROW(tokenizer.encode("a", c.language, {}));
        const auto kept = tokenizer.tokenizer(c.language);
        EXPECT_EQ(tokenizer.tokenizer(c.language), kept);
    }
    // Optional files: a broken German heteronym list is an empty one.
    writeBytes(dir() / "german_phoneme_heteronyms.json", "{\"not\": \"a list\"}");
    EXPECT_TRUE(MagpiePhonemeTokenizer::load(MagpieLanguage::german, dir()).heteronyms().empty());
    // A character table that is not valid JSON makes 民 encode to nothing instead of raising an
    // error; 民 also begins no phrase.
    writeBytes(dir() / "mandarin_pypinyin_char_dict.json", "[");
    EXPECT_EQ(MagpieMandarinTokenizer::load(dir()).encode("\u6C11"), std::vector<std::int32_t>{});
}

TEST_F(MagpieTokenizerTest, TokenMapsMustHoldThirtyTwoBitIntegers) {
    const fs::path file = dir() / "x_token2id.json";
    writeBytes(file, R"({"a": 2147483647, "b": -2147483648})");
    // Writing -2147483647 - 1 keeps the minimum an int, because in -2147483648 the literal
    // 2147483648 does not fit in int.
    EXPECT_EQ(loadToken2Id(file), (MagpieTokenMap{{"a", 2147483647}, {"b", -2147483647 - 1}}));
    // Values out of range either way, the largest 64-bit unsigned value, a string, a fraction, an
    // array and truncated JSON must all throw DecodingError.
    for (const char* bad : {R"({"a": 2147483648})", R"({"a": -2147483649})",
                            R"({"a": 18446744073709551615})", R"({"a": "1"})", R"({"a": 1.5})",
                            "[1]", "{"}) {
        writeBytes(file, bad);
        EXPECT_THROW(loadToken2Id(file), DecodingError) << bad;
    }
    fs::remove(file);
    // A directory in place of the file makes reading fail with std::system_error, not
    // DecodingError.
    fs::create_directories(file);
    EXPECT_THROW(loadToken2Id(file), std::system_error);
}

}  // namespace
}  // namespace sonaveil::magpietest
