// The BPE tokenizer and its CTC wrapper: file errors, merges and encoding.
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"
#include "sonaveil/vocabulary/BpeTokenizer.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using Kind = BpeTokenizer::Error::Kind;

// Overwrites any earlier tokenizer.json in the folder; the CtcTokenizer test relies on this to
// swap files in one folder.
void writeTokenizer(const fs::path& folder, const std::string& json) {
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << json;
}

TEST(BpeTokenizerTest, LoadFailuresNameTheirCause) {
    struct Case {
        const char* json;
        Kind kind;
        const char* description;
    };
    // Each case breaks one rule. A non-object root is rejected, as are a missing model and a
    // missing type, and a type other than BPE. A vocab that is absent or has a non-integer value
    // ("1") counts as missing, and so does a merge given as an array instead of a string.
    const Case cases[] = {
        {R"([1, 2])", Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {R"({"version": 1})", Kind::missingField, "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", Kind::missingField,
         "Missing required field: model.type"},
        {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})",
         Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
         Kind::missingField, "Missing required field: model.merges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // A fresh folder per case keeps one case's file from reaching the next.
        testsupport::TempDir dir;
        writeTokenizer(dir.path(), c.json);
        try {
            BpeTokenizer::load(dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const BpeTokenizer::Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.description);
        }
    }
    // A folder without tokenizer.json gives fileNotFound, and the message names the full expected
    // path.
    testsupport::TempDir empty;
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE() << "loaded";
    } catch (const BpeTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), Kind::fileNotFound);
        EXPECT_EQ(e.what(),
                  "tokenizer.json not found at " + (empty.path() / "tokenizer.json").string());
    }
}

TEST(BpeTokenizerTest, MergeStringsSplitAtTheirFirstSpace) {
    testsupport::TempDir dir;
    // Expected: "a b c" splits into "a" and "b c", and "ab" (no space) is dropped. Leading spaces
    // of "  x y" are ignored. "p  q" keeps the second space in " q", and "r " (empty right side)
    // is dropped. Of the added tokens, the one without an id is dropped and the repeated "<x>"
    // ends with id 10.
    writeTokenizer(dir.path(), R"({"model": {"type": "BPE", "vocab": {},
        "merges": ["a b c", "ab", "  x y", "p  q", "r "]},
        "added_tokens": [{"content": "<x>", "id": 9}, {"content": "<y>"}, {"content": "<x>", "id": 10}]})");
    const auto tokenizer = BpeTokenizer::load(dir.path());
    const std::vector<BpeTokenizer::Merge> expected = {{"a", "b c"}, {"x", "y"}, {"p", " q"}};
    EXPECT_EQ(tokenizer->merges(), expected);
    EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, int>{{"<x>", 10}}));
}

TEST(BpeTokenizerTest, EncodesByMergeRank) {
    // Entry 11 is e followed by a combining acute accent, the decomposed form of é.
    const std::unordered_map<std::string, int> vocab = {
        {"\u2581", 1},    {"ab", 2},         {"c", 3},     {"a", 4},       {"aa", 5},
        {"\u2581new", 6}, {"\u2581york", 7}, {"<unk>", 8}, {"e\u0301", 11}};
    // The position in this list is the merge's rank, so rank 0 is tried first.
    const std::vector<BpeTokenizer::Merge> merges = {
        {"a", "b"},        {"b", "c"},        {"a", "a"},      {"\u2581", "n"},
        {"\u2581n", "e"},  {"\u2581ne", "w"}, {"\u2581", "y"}, {"\u2581y", "o"},
        {"\u2581yo", "r"}, {"\u2581yor", "k"}};
    // The third argument holds the added tokens, which are looked up before the vocab.
    const BpeTokenizer tokenizer(vocab, merges, {{"<special>", 20}});
    struct Case {
        const char* text;
        bool boundary;
        std::vector<int> ids;
    };
    // Without the leading boundary, "new" gets no marker, so n, e and w stay single unknown
    // symbols (8 each). An empty text with the boundary gives just the marker, 1.
    const Case cases[] = {
        {"abc", false, {2, 3}},             // ab (rank 0) beats bc (rank 1)
        {"aaa", false, {5, 4}},             // non-overlapping, leftmost first
        {"New York", true, {6, 7}},         // lowercased, spaces become markers
        {"New York", false, {8, 8, 8, 7}},  // no merge starts "new" without the marker
        {"\uff21\uff22C", false, {2, 3}},   // full-width letters folded by NFKC
        {"", true, {1}},
        {"", false, {}},
        {"\u00e9", false, {11}},  // canonically equal to the decomposed entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text, c.boundary), c.ids);
    }
}

TEST(BpeTokenizerTest, UnknownSymbolsFallBackToUnkThenZero) {
    // Unknown symbols fall back in order: an added "<unk>" (7) before the vocab's "<unk>" (3).
    const BpeTokenizer withAddedUnk({{"<unk>", 3}}, {}, {{"<unk>", 7}});
    EXPECT_EQ(withAddedUnk.encode("q", false), std::vector<int>{7});
    const BpeTokenizer withVocabUnk({{"<unk>", 3}}, {}, {});
    EXPECT_EQ(withVocabUnk.encode("q", false), std::vector<int>{3});
    const BpeTokenizer without({{"a", 3}}, {}, {});
    // With no "<unk>" anywhere, the unknown "q" becomes 0, while "a" still maps to 3.
    EXPECT_EQ(without.encode("qa", false), (std::vector<int>{0, 3}));
    // Added tokens are looked up before the vocabulary.
    const BpeTokenizer added({{"a", 3}}, {}, {{"a", 9}});
    EXPECT_EQ(added.encode("a", false), std::vector<int>{9});
}

TEST(CtcTokenizerTest, LoadsAndGivesTokenVariants) {
    testsupport::TempDir dir;
    // The CtcTokenizer has its own error kind for the missing file, with the same path message.
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(e.what(),
                  "tokenizer.json not found at " + (dir.path() / "tokenizer.json").string());
    }
    // The BPE loader's message is kept, prefixed, under initializationFailed.
    writeTokenizer(dir.path(), R"({"model": {"type": "Unigram"}})");
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_STREQ(e.what(),
                     "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: "
                     "Unigram. Only 'BPE' is supported.");
    }
    // With these vocab ids, "ab" encodes to a different id with and without the boundary marker.
    writeTokenizer(dir.path(), R"({"model": {"type": "BPE",
        "vocab": {"<unk>": 0, "\u2581": 1, "\u2581ab": 2, "ab": 3, "x": 4},
        "merges": ["a b", "\u2581 ab"]}})");
    const auto tokenizer = CtcTokenizer::load(dir.path());
    // encode adds the boundary: ▁ + a + b merges via "a b" then "▁ ab" into ▁ab, which is 2.
    EXPECT_EQ(tokenizer->encode("ab"), std::vector<int>{2});
    EXPECT_EQ(tokenizer->encodeWithoutLeadingBoundary("ab"), std::vector<int>{3});
    // Variants list the boundary form first, then the form without it.
    EXPECT_EQ(tokenizer->tokenVariants("ab"), (std::vector<std::vector<int>>{{2}, {3}}));
    // No merge joins ▁ and x, so the boundary form is the marker (1) followed by x (4).
    EXPECT_EQ(tokenizer->tokenVariants("x"), (std::vector<std::vector<int>>{{1, 4}, {4}}));
    // The added token ▁x and the vocab entry x share id 4, so both variants are {4}, and the
    // identical variant is listed once.
    const auto same = std::make_shared<CtcTokenizer>(
        std::make_shared<BpeTokenizer>(std::unordered_map<std::string, int>{{"x", 4}},
                                       std::vector<BpeTokenizer::Merge>{{"\u2581", "x"}},
                                       std::unordered_map<std::string, int>{{"\u2581x", 4}}));
    EXPECT_EQ(same->tokenVariants("x"), (std::vector<std::vector<int>>{{4}}));
}

}  // namespace
}  // namespace sonaveil::test
