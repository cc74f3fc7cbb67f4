// The pinyin dictionary's two binary files: framing, the ten truncation labels, last record wins.
#include <gtest/gtest.h>

#include <functional>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {
namespace {

// Views the string's bytes without copying, so the span is only valid while the string lives.
std::span<const std::uint8_t> dictBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The label a parse failed with, or "" when it succeeded.
std::string dictFailure(const std::function<void()>& parse) {
    // Any exception other than LoadError escapes and fails the test.
    try {
        parse();
        return "";
    } catch (const MandarinPinyinDict::LoadError& e) {
        // Every truncation error must share this message shape, whatever its label.
        EXPECT_EQ(e.what(), "Mandarin G2P dict " + e.label() + " is truncated");
        return e.label();
    }
}

TEST(MandarinPinyinDictTest, LoadsBothFiles) {
    testsupport::TempDir dir;
    // U+4E00 and 中国 appear twice so the later record replaces the earlier one; an empty reading, a
    // code point with no readings and an empty phrase key are all kept.
    writePinyinDict(
        dir.path(),
        {{0x4E2D, {"zhōng", "zhòng"}}, {0x4E00, {"yī"}}, {0x4E00, {"yí", ""}}, {0x20000, {}}},
        {{"中国", {"old"}},
         {"中国", {"zhōng", "guó"}},
         {"中华人民", {"zhōng", "huá", "rén", "mín"}},
         {"中华人民共和国", {"a"}},
         {"", {"x"}}});
    const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin",
                                               dir.path() / "pinyin_phrases.bin");
    const MandarinPinyinDict::Singles singles{
        {0x4E2D, {"zhōng", "zhòng"}}, {0x4E00, {"yí", ""}}, {0x20000, {}}};
    // U+4E00 keeps only its second record, including the empty reading.
    EXPECT_EQ(dict.singles(), singles);
    EXPECT_EQ(dict.phrases().size(), 4u);
    EXPECT_EQ(dict.phrases().at("中国"), (std::vector<std::string>{"zhōng", "guó"}));
    EXPECT_EQ(dict.phrases().at(""), (std::vector<std::string>{"x"}));
    // The longest phrase key, 中华人民共和国, is seven characters.
    EXPECT_EQ(dict.maxPhraseCharCount(), 7);
}

// maxPhraseCharCount counts user-perceived characters in the longest key, and is 1 when there are
// no phrases.
TEST(MandarinPinyinDictTest, PhraseLengthsCountUserPerceivedCharacters) {
    struct Case {
        std::vector<std::string> phrases;
        std::ptrdiff_t expected;
    };
    const Case cases[] = {
        {{}, 1},
        {{"我"}, 1},
        {{"👍🏽"}, 1},        // an emoji with a skin-tone modifier is one character
        {{"e\u0301e\u0301"}, 2},  // combining marks join their letter
        {{"中国", "中华人民"}, 4},
    };
    for (const Case& c : cases) {
        MandarinPinyinDict::Phrases phrases;
        // Readings are left empty because only the keys' lengths matter here.
        for (const auto& p : c.phrases) phrases[p] = {};
        EXPECT_EQ(MandarinPinyinDict(phrases, {}).maxPhraseCharCount(), c.expected);
    }
}

TEST(MandarinPinyinDictTest, EmptyFilesGiveAnEmptyDictionary) {
    testsupport::TempDir dir;
    // Writing no records gives empty files, which load to an empty dictionary whose longest phrase
    // still counts as 1.
    writePinyinDict(dir.path(), {}, {});
    const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin",
                                               dir.path() / "pinyin_phrases.bin");
    EXPECT_TRUE(dict.singles().empty());
    EXPECT_TRUE(dict.phrases().empty());
    EXPECT_EQ(dict.maxPhraseCharCount(), 1);
}

TEST(MandarinPinyinDictTest, TruncationLabels) {
    const std::string one = pinyinSinglesBytes({{0x4E2D, {"zhōng"}}});
    const std::string twoReadings = pinyinSinglesBytes({{0x4E2D, {"zhōng", "zhòng"}}});
    const std::string phrase = pinyinPhrasesBytes({{"中国", {"zhōng", "guó"}}});
    // The data is captured by value, so the string the span views still lives when the parse runs
    // later in the loop.
    const auto singles = [](std::string data) {
        return [data] { MandarinPinyinDict::parseSingles(dictBytes(data)); };
    };
    const auto phrases = [](std::string data) {
        return [data] { MandarinPinyinDict::parsePhrases(dictBytes(data)); };
    };
    struct Case {
        const char* what;
        std::function<void()> parse;
        const char* label;
    };
    // A phrase with no readings, so dropping its last byte removes the count byte.
    const std::string phraseHead = pinyinPhrasesBytes({{"中国", {}}});
    // Each prefix stops inside a different field, and the label names the field that ran out or
    // failed UTF-8 validation.
    const Case cases[] = {
        {"4-byte singles file", singles(one.substr(0, 4)), "singles"},
        {"a record after a complete one", singles(one + one.substr(0, 3)), "singles"},
        {"count 2, one reading", singles(twoReadings.substr(0, 5 + 1 + 6)), "singles pinyin"},
        {"reading longer than the data", singles(one.substr(0, one.size() - 1)),
         "singles pinyin payload"},
        {"reading not UTF-8", singles(pinyinSinglesBytes({{0x4E2D, {"a\xFF"}}})),
         "singles pinyin utf8"},
        {"2-byte phrases file", phrases(phrase.substr(0, 2)), "phrases"},
        {"phrase without its count byte", phrases(phraseHead.substr(0, phraseHead.size() - 1)),
         "phrases payload"},
        {"phrase longer than the data", phrases(phrase.substr(0, 4)), "phrases payload"},
        {"phrase not UTF-8", phrases(pinyinPhrasesBytes({{"\xFF", {"a"}}})), "phrases utf8"},
        {"count 2, no reading", phrases(phrase.substr(0, 2 + 6 + 1)), "phrases pinyin"},
        {"reading longer than the data", phrases(phrase.substr(0, phrase.size() - 1)),
         "phrases pinyin payload"},
        {"reading not UTF-8", phrases(pinyinPhrasesBytes({{"中", {"\xFF"}}})),
         "phrases pinyin utf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // dictFailure also checks the message shape, so each case checks both the label and the
        // text.
        EXPECT_EQ(dictFailure(c.parse), c.label);
    }
}

// load parses the singles file before it opens the phrases file, so a bad singles file is reported
// even though the phrases file does not exist.
TEST(MandarinPinyinDictTest, SinglesFileFailsBeforeThePhrasesFileIsOpened) {
    testsupport::TempDir dir;
    // Four bytes alone are too short for a singles file, as the 4-byte truncation case shows.
    writeBytes(dir.path() / "pinyin_single.bin", std::string("\x2D\x4E\x00\x00", 4));
    EXPECT_EQ(dictFailure([&] {
                  MandarinPinyinDict::load(dir.path() / "pinyin_single.bin",
                                           dir.path() / "missing.bin");
              }),
              "singles");
    // With valid singles, the missing phrases file is what fails, as a system_error.
    writePinyinDict(dir.path(), {}, {});
    EXPECT_THROW(
        MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "missing.bin"),
        std::system_error);
}

}  // namespace
}  // namespace sonaveil::test
