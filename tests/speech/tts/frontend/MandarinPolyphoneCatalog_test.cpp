// The polyphone catalogue: characters, sorted reading labels as class numbers, malformed lines
// and the labels' spelling with a tone digit.
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {
namespace {

using Catalog = MandarinPolyphoneCatalog;

TEST(MandarinPolyphoneCatalogTest, CharactersLabelsAndCandidates) {
    // Blank lines and lines starting with # after spaces are skipped; tabs and runs of spaces
    // separate the columns, trailing space is trimmed, and everything after the first separator is
    // the label, so "ㄓㄤˇ extra" is one label.
    const Catalog catalog(textLines({"中 ㄓㄨㄥ", "中\tㄓㄨㄥˋ", "重 ㄓㄨㄥˋ", "中 ㄓㄨㄥ",
                                     "  # 重 ㄔㄨㄥˊ", "", "重  \t ㄔㄨㄥˊ  ", "长 ㄓㄤˇ extra"}));
    // Characters keep their first-appearance order.
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"中", "重", "长"}));
    // Labels are sorted with duplicates removed, and a label's class number is its index here.
    EXPECT_EQ(catalog.labels(),
              (std::vector<std::string>{"ㄓㄤˇ extra", "ㄓㄨㄥ", "ㄓㄨㄥˋ", "ㄔㄨㄥˊ"}));
    // Candidates are ascending class numbers, and a repeated line adds no duplicate.
    EXPECT_EQ(*catalog.candidates("中"), (std::vector<int>{1, 2}));
    EXPECT_EQ(*catalog.candidates("重"), (std::vector<int>{2, 3}));
    EXPECT_EQ(*catalog.candidates("长"), (std::vector<int>{0}));
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("重"), 1u);
    EXPECT_EQ(catalog.label(3), "ㄔㄨㄥˊ");
    EXPECT_EQ(catalog.digitLabel(3), "ㄔㄨㄥ2");
    EXPECT_EQ(catalog.digitLabel(1), "ㄓㄨㄥ1");
    // Indexes below 0 or past the last label give nullopt rather than failing.
    for (const std::ptrdiff_t outside : {std::ptrdiff_t(-1), std::ptrdiff_t(4)}) {
        EXPECT_EQ(catalog.label(outside), std::nullopt);
        EXPECT_EQ(catalog.digitLabel(outside), std::nullopt);
    }
}

TEST(MandarinPolyphoneCatalogTest, LineEndsAndEmptyFiles) {
    // \r\n, a lone \r and \n each end a line.
    const Catalog mixed("中 ㄓㄨㄥ\r\n重 ㄓㄨㄥˋ\r长 ㄓㄤˇ");
    EXPECT_EQ(mixed.chars(), (std::vector<std::string>{"中", "重", "长"}));
    EXPECT_TRUE(Catalog("").chars().empty());
    // A file holding only comments and blank lines gives no characters and no labels.
    EXPECT_TRUE(Catalog("# only\n\n  \n").labels().empty());
}

TEST(MandarinPolyphoneCatalogTest, MalformedLines) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A line needs a separator (U+3000 does not count), one user-perceived character in the first
    // column and a non-empty label after trimming; message() holds the detail and what() adds the
    // file-name prefix.
    const Case cases[] = {
        {"中 ㄓㄨㄥ\n  中ㄓㄨㄥ  \n", "expected '<hanzi><sep><bopomofo>', got '中ㄓㄨㄥ'"},
        {"中\u3000ㄓㄨㄥ", "expected '<hanzi><sep><bopomofo>', got '中\u3000ㄓㄨㄥ'"},
        {"中国 ㄓㄨㄥ", "expected single hanzi in column 1, got '中国'"},
        {"e\u0301 x", nullptr},  // one user-perceived character is enough
        {"中 \v", "empty bopomofo for '中'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Catalog catalog(c.text);
            EXPECT_EQ(c.message, nullptr);
        } catch (const Catalog::LoadError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.what(), "POLYPHONIC_CHARS.txt parse error: " + std::string(c.message));
        }
    }
}

TEST(MandarinPolyphoneCatalogTest, OutputSpelling) {
    struct Case {
        const char* label;
        const char* expected;
    };
    // A trailing tone mark becomes its digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5), a label without one gets 1, and
    // the empty label stays empty.
    const Case cases[] = {
        {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"},
        {"ㄓㄨㄥ", "ㄓㄨㄥ1"},
        {"ㄉㄜ˙", "ㄉㄜ5"},
        {"ㄔㄨㄥˊ", "ㄔㄨㄥ2"},
        {"ㄏㄠˇ", "ㄏㄠ3"},
        {"˙ㄉㄜ", "˙ㄉㄜ1"},  // a leading dot is not read
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Catalog::outputSpelling(c.label), c.expected) << c.label;
}

TEST(MandarinPolyphoneCatalogTest, LoadsTheFile) {
    testsupport::TempDir dir;
    writeBytes(dir.path() / "POLYPHONIC_CHARS.txt", textLines({"中 ㄓㄨㄥ", "中 ㄓㄨㄥˋ"}));
    // contentsOf reads the file and parses it like the string constructor.
    EXPECT_EQ(Catalog::contentsOf(dir.path() / "POLYPHONIC_CHARS.txt").labels().size(), 2u);
    writeBytes(dir.path() / "POLYPHONIC_CHARS.txt", std::string("中 \xFF"));
    // A file that is not valid UTF-8 fails with a runtime_error; a missing file fails with a
    // system_error.
    EXPECT_THROW(Catalog::contentsOf(dir.path() / "POLYPHONIC_CHARS.txt"), std::runtime_error);
    EXPECT_THROW(Catalog::contentsOf(dir.path() / "missing.txt"), std::system_error);
}

}  // namespace
}  // namespace sonaveil::test
