// The g2pW character tokenizer: "vocab.txt" ids, special tokens and fixed-length encoding.
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {
namespace {

using Tokenizer = MandarinBertTokenizer;
using Ids = std::vector<std::int32_t>;

// Writes the text as vocab.txt in a new temporary directory and builds the tokenizer from that
// file, so each call starts from a file of its own.
Tokenizer loadVocab(const std::string& text) {
    testsupport::TempDir dir;
    writeBytes(dir.path() / "vocab.txt", text);
    return Tokenizer(dir.path() / "vocab.txt");
}

TEST(MandarinBertTokenizerTest, IdsAreLineNumbers) {
    const Tokenizer tokenizer = loadVocab(textLines(bertVocabLines({"中", "国", "", "中"})));
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_EQ(tokenizer.clsId(), 2);
    EXPECT_EQ(tokenizer.sepId(), 3);
    EXPECT_EQ(tokenizer.vocab().at("国"), 5);
    EXPECT_EQ(tokenizer.vocab().at(""), 6);    // an empty line inside the file is a token
    EXPECT_EQ(tokenizer.vocab().at("中"), 7);  // a repeated token keeps its later line
    EXPECT_EQ(tokenizer.vocab().size(), 7u);   // the empty piece after the last line feed is none

    // Each line's trailing carriage return is dropped from its key. The special tokens take
    // whatever line they are on rather than fixed ids.
    const Tokenizer crlf = loadVocab("[CLS]\r\n[SEP]\r\n[PAD]\r\n[UNK]\r\n中\r\n");
    EXPECT_EQ(
        crlf.vocab(),
        (Tokenizer::Vocab{{"[CLS]", 0}, {"[SEP]", 1}, {"[PAD]", 2}, {"[UNK]", 3}, {"中", 4}}));
    // A last line without a line feed is still read, so [UNK] gets id 3.
    const Tokenizer noFinalFeed = loadVocab("[CLS]\n[SEP]\n[PAD]\n[UNK]");
    EXPECT_EQ(noFinalFeed.unkId(), 3);
}

// The cases show the special tokens checked in the order [CLS], [SEP], [PAD], [UNK],
// case-sensitively. A lone line feed gives one empty token, so it counts as a missing [CLS] rather
// than an empty vocabulary.
TEST(MandarinBertTokenizerTest, LoadFailures) {
    struct Case {
        const char* text;
        const char* expected;
    };
    testsupport::TempDir dir;
    const auto file = dir.path() / "vocab.txt";
    const Case cases[] = {
        {"", nullptr},  // the empty-vocabulary message names the file
        {"\n", "BERT vocab is missing required special token '[CLS]'"},
        {"[CLS]\n", "BERT vocab is missing required special token '[SEP]'"},
        {"[CLS]\n[UNK]\n[PAD]\n", "BERT vocab is missing required special token '[SEP]'"},
        {"[SEP]\n[CLS]\n[UNK]\n", "BERT vocab is missing required special token '[PAD]'"},
        {"[SEP]\n[CLS]\n[PAD]\n[unk]\n", "BERT vocab is missing required special token '[UNK]'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeBytes(file, std::string(c.text));
        try {
            Tokenizer tokenizer(file);
            ADD_FAILURE() << "loaded";
        } catch (const Tokenizer::LoadError& e) {
            EXPECT_EQ(e.what(), c.expected ? std::string(c.expected)
                                           : "BERT vocab at " + file.string() + " is empty");
        }
    }
    // A byte that never occurs in valid UTF-8 also makes loading throw, and a missing file throws
    // std::system_error.
    writeBytes(file, std::string("[CLS]\n\xFF\n"));
    EXPECT_THROW(Tokenizer tokenizer(file), std::runtime_error);
    std::filesystem::remove(file);
    EXPECT_THROW(Tokenizer tokenizer(file), std::system_error);
}

// Encoding writes [CLS], one id per character with [UNK] for unknown ones, [SEP], then [PAD] up to
// maxLength. The mask is 1 over real tokens, token types are all 0, and the last vector lists each
// kept character's token position. With maxLength 8, ten characters keep only the first six, 8
// minus [CLS] and [SEP]; with maxLength 2 no character fits.
TEST(MandarinBertTokenizerTest, EncodesToTheFixedLength) {
    const Tokenizer tokenizer(Tokenizer::Vocab{
        {"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"中", 4}, {"国", 5}, {"人", 6}});
    struct Case {
        std::vector<std::string> characters;
        std::size_t maxLength;
        Tokenizer::Encoded expected;
    };
    const std::vector<std::string> ten{"中", "国", "人", "好", "中", "国", "人", "好", "中", "国"};
    const Case cases[] = {
        {{"中", "国", "好"},
         8,
         {{2, 4, 5, 1, 3, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}, Ids(8, 0), {1, 2, 3}}},
        {ten, 8, {{2, 4, 5, 6, 1, 4, 5, 3}, Ids(8, 1), Ids(8, 0), {1, 2, 3, 4, 5, 6}}},
        {{}, 2, {{2, 3}, {1, 1}, {0, 0}, {}}},
        {{"中"}, 2, {{2, 3}, {1, 1}, {0, 0}, {}}},
        // Not normalised: a decomposed or lower-case form is another token.
        {{"[cls]"}, 4, {{2, 1, 3, 0}, {1, 1, 1, 0}, Ids(4, 0), {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters.size());
        EXPECT_EQ(tokenizer.encode(c.characters, c.maxLength), c.expected);
    }
    const auto full = tokenizer.encode(std::vector<std::string>{"中"});
    EXPECT_EQ(full.inputIds.size(), Tokenizer::defaultMaxLength);
    EXPECT_EQ(full.tokenTypeIds.size(), 512u);
}

}  // namespace
}  // namespace sonaveil::test
