// The user's Mandarin lexicon: parsing with line-numbered messages, token validation, merging
// and longest match.
#include <gtest/gtest.h>

#include <functional>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {
namespace {

using Lexicon = MandarinCustomLexicon;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Tokens = std::vector<Lexicon::Token>;

// The message a lexicon text fails with, or "" when it parses.
std::string lexiconFailure(const std::string& text) {
    // Builds the lexicon from the text. On failure it also checks the error kind and that what()
    // is the fixed prefix followed by message(), then returns message().
    try {
        Lexicon lexicon{std::string_view(text)};
        return "";
    } catch (const RavareDerIduzi& e) {
        EXPECT_EQ(e.kind(), RavareDerIduzi::Kind::inputProcessingFailed);
        EXPECT_EQ(e.what(), "DedaduRav input processing failed: " + e.message());
        return e.message();
    }
}

// Whitespace, including U+3000 and U+00A0, is trimmed and separates fields, and lines that are
// blank or start with # after it are skipped. Pinyin is lower-cased and ü becomes v (LV4 gives lv
// tone 4, lü3 gives lv tone 3), while a token starting with @ keeps the rest as Bopomofo text.
// maxKeyCharCount counts characters, not bytes: 中华人民 counts 4 though it takes 12 bytes in UTF-8.
TEST(MandarinCustomLexiconTest, ParsesWordsAndTokens) {
    const Lexicon lexicon(std::string_view(textLines({
        "# names",
        "中国 zhong1 guo2",
        "  \t",
        "\u3000# indented comment",
        "绿 LV4",
        "  吕\u00A0lü3\t@ㄌㄩ3  ",
        "中华人民 @ㄓ中1 hua2 @ㄖㄣ2 min2",
    })));
    const Lexicon::Entries expected{
        {"中国", Tokens{Syllable{"zhong", 1, false}, Syllable{"guo", 2, false}}},
        {"绿", Tokens{Syllable{"lv", 4, false}}},
        {"吕", Tokens{Syllable{"lv", 3, false}, Lexicon::Bopomofo{"ㄌㄩ3"}}},
        {"中华人民", Tokens{Lexicon::Bopomofo{"ㄓ中1"}, Syllable{"hua", 2, false},
                            Lexicon::Bopomofo{"ㄖㄣ2"}, Syllable{"min", 2, false}}},
    };
    EXPECT_EQ(lexicon.entries(), expected);
    EXPECT_EQ(lexicon.maxKeyCharCount(), 4);
    EXPECT_EQ(Lexicon(std::string_view("中国 zhong1 guo2")).maxKeyCharCount(), 2);
}

TEST(MandarinCustomLexiconTest, FailuresNameTheWordOrLine) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"中 zhong",
         "MandarinCustomLexicon: '中' has invalid pinyin token 'zhong' (expected base+tone-digit, "
         "e.g. 'zi4')"},
        {"中 zhong0",
         "MandarinCustomLexicon: '中' has invalid pinyin token 'zhong0' (expected base+tone-digit, "
         "e.g. 'zi4')"},
        {"中 zhong6",
         "MandarinCustomLexicon: '中' has invalid pinyin token 'zhong6' (expected base+tone-digit, "
         "e.g. 'zi4')"},
        {"嗯 ng2",
         "MandarinCustomLexicon: '嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        {"中 @", "MandarinCustomLexicon: '中' has a bare '@' token"},
        {"中 @abc",
         "MandarinCustomLexicon: '中' bopomofo token contains char 'a' that is not in the v1.1-zh "
         "vocab"},
        {"中 @ㄓ中1，",
         "MandarinCustomLexicon: '中' bopomofo token contains char '，' that is not in the v1.1-zh "
         "vocab"},
        {"# a\n\n  中国  \n", "MandarinCustomLexicon: line 3 has no tokens: '中国'"},
        {textLines({"#", "", "中 zhong1", "", "", "", "  中\tzhong4"}),
         "MandarinCustomLexicon: duplicate word '中' on line 7"},
        // Structure is checked over the whole file before any token.
        {"中 x9\n国\n", "MandarinCustomLexicon: line 2 has no tokens: '国'"},
        // Tokens are checked in the order written.
        {"中 zhong1 x y9",
         "MandarinCustomLexicon: '中' has invalid pinyin token 'x' (expected base+tone-digit, e.g. "
         "'zi4')"},
        // Lines may end in CR LF.
        {"中 zhong1\r\n国\r\n", "MandarinCustomLexicon: line 2 has no tokens: '国'"},
        {"# names\r\n中 zhong1\r\n\r\n国 guo2\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lexiconFailure(c.text), c.message);
    }
}

// The static helpers and the map constructor fail with the same kind of message without any text
// parsing.
TEST(MandarinCustomLexiconTest, TokenAndEntryChecks) {
    const auto message = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "";
        } catch (const RavareDerIduzi& e) {
            return e.message();
        }
    };
    EXPECT_EQ(message([] { Lexicon::parseToken("", "中"); }),
              "MandarinCustomLexicon: '中' has an empty token");
    EXPECT_EQ(message([] {
                  Lexicon(std::unordered_map<std::string, std::vector<std::string>>{{"", {"a1"}}});
              }),
              "MandarinCustomLexicon: empty word");
    EXPECT_EQ(message([] {
                  Lexicon(std::unordered_map<std::string, std::vector<std::string>>{{"中", {}}});
              }),
              "MandarinCustomLexicon: '中' has no tokens");
    // Upper-case pinyin is accepted and lower-cased, and an @ token keeps its text as written.
    EXPECT_EQ(Lexicon::parseToken("ZHONG1", "中"), Lexicon::Token(Syllable{"zhong", 1, false}));
    EXPECT_EQ(Lexicon::parseToken("@ㄓ中1", "中"), Lexicon::Token(Lexicon::Bopomofo{"ㄓ中1"}));
    // These punctuation marks and the space pass validation alongside the Bopomofo symbols.
    EXPECT_NO_THROW(Lexicon::validateBopomofo("ㄓ中1;:,.!?/—…\"()“” ", "中"));
}

// longestMatch tries keys starting at the given character index and returns the longest one's
// length in characters, with a pointer into entries(). At 0 the four-character 中华人民 beats 中华, and
// at 1 no key starts with 华. Index 7 equals the text size and gives nothing, and a lone 中 is only
// a prefix of keys, so it gives nothing too.
TEST(MandarinCustomLexiconTest, LongestMatchAndMerging) {
    const Lexicon lexicon(
        std::string_view("中华 zhong1 hua2\n中华人民 zhong1 hua2 ren2 min2\n国 guo2\n"));
    const std::vector<std::string> text{"中", "华", "人", "民", "共", "和", "国"};
    const auto atStart = lexicon.longestMatch(text, 0);
    ASSERT_TRUE(atStart);
    EXPECT_EQ(atStart->length, 4u);
    EXPECT_EQ(atStart->tokens, &lexicon.entries().at("中华人民"));
    EXPECT_FALSE(lexicon.longestMatch(text, 1));
    const auto single = lexicon.longestMatch(text, 6);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->length, 1u);
    EXPECT_FALSE(lexicon.longestMatch(text, 7));
    EXPECT_FALSE(lexicon.longestMatch(std::vector<std::string>{"中"}, 0));

    // The empty lexicon matches nothing and reports a longest key of 0 characters.
    EXPECT_TRUE(Lexicon::empty().isEmpty());
    EXPECT_EQ(Lexicon::empty().maxKeyCharCount(), 0);
    EXPECT_FALSE(Lexicon::empty().longestMatch(text, 0));

    // Merging keeps the union of keys, and on a shared key the argument's tokens win, so 国 becomes
    // guo3. It recomputes the longest key, here 5 for 人民共和国, and merging with the empty lexicon
    // gives an equal lexicon.
    const Lexicon other(std::string_view("国 guo3\n人民共和国 ren2 min2 gong4 he2 guo2\n"));
    const Lexicon merged = lexicon.merging(other);
    EXPECT_EQ(merged.entries().size(), 4u);
    EXPECT_EQ(merged.entries().at("国"), (Tokens{Syllable{"guo", 3, false}}));
    EXPECT_EQ(merged.maxKeyCharCount(), 5);
    EXPECT_EQ(lexicon.merging(Lexicon::empty()), lexicon);
}

// load reads the file from disk. Bytes that are not valid UTF-8 fail with a message naming the
// path, and a missing file throws std::system_error.
TEST(MandarinCustomLexiconTest, LoadsTheFile) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "lexicon.txt";
    writeBytes(file, textLines({"中国 zhong1 guo2"}));
    EXPECT_EQ(Lexicon::load(file).entries().size(), 1u);
    writeBytes(file, std::string("中国 zhong1 \xFF"));
    try {
        Lexicon::load(file);
        ADD_FAILURE() << "loaded";
    } catch (const RavareDerIduzi& e) {
        EXPECT_EQ(e.message(),
                  "MandarinCustomLexicon: file is not valid UTF-8 at " + file.string());
    }
    EXPECT_THROW(Lexicon::load(dir.path() / "missing.txt"), std::system_error);
}

}  // namespace
}  // namespace sonaveil::test
