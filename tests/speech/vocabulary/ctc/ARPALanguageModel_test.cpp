// Reading ARPA files and scoring words with back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/ctc/ARPALanguageModel.hpp"

namespace sonaveil::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Entry = ARPALanguageModel::Entry;

class ARPALanguageModelTest : public ::testing::Test {
  protected:
    // Each call rewrites the same model.arpa in the temporary directory. The temporary stream is
    // destroyed, and so closed, at the end of the statement, before load reads the file. Binary
    // mode keeps the carriage returns the tests write.
    ARPALanguageModel loadText(const std::string& text) {
        const auto path = dir_.path() / "model.arpa";
        std::ofstream(path, std::ios::binary) << text;
        return ARPALanguageModel::load(path);
    }
    // The recording log is shared, so SetUp clears it and each test sees only the warnings its own
    // loads logged under the "ARPALanguageModel" name.
    std::vector<std::string> warnings() {
        return hubtest::RecordingLog::shared()->messages("ARPALanguageModel");
    }
    void SetUp() override { hubtest::RecordingLog::shared()->clear(); }

    testsupport::TempDir dir_;
};

TEST_F(ARPALanguageModelTest, ReadsUnigramsAndBigramsAsNaturalLogs) {
    const auto model = loadText(
        "\\data\\\nngram 1=3\nngram 2=2\n\n-9\tbefore\n"
        "\\1-grams:\n-1.0\thello\t-0.5\n-2\tworld\n0x1p-1\thex\n-1.5\thello\n"
        "\\2-grams:\n-0.3\thello\tworld\t-0.1\n-1.0\thello there\t-0.5\n-0.2\tonly\n"
        "\\3-grams:\n-0.1\ta\tb\tc\n\\end\\\n-4\tafter\n");
    // The three words are hello, world and hex; the second hello line replaces the first rather
    // than adding an entry.
    EXPECT_EQ(model.unigrams.size(), 3u);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").logProb, -1.5f * ARPALanguageModel::ln10)
        << "a later line replaces an earlier one";
    // The later hello line has no back-off field, so the whole entry is replaced and its back-off
    // becomes 0 rather than keeping the earlier -0.5.
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("world"), (Entry{-2.0f * 2.3025851f, 0.0f}));
    EXPECT_FLOAT_EQ(model.unigrams.at("hex").logProb, 0.5f * ARPALanguageModel::ln10);
    EXPECT_FLOAT_EQ(model.bigrams.at("hello").at("world").logProb, -0.3f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.bigrams.at("hello").at("world").backoff, -0.1f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.bigrams.at("hello").at("there").backoff, -0.5f * 2.3025851f);
    EXPECT_FALSE(model.bigrams.contains("only"));
    EXPECT_FALSE(model.bigrams.contains("a"));
    EXPECT_FALSE(model.unigrams.contains("before"));
    EXPECT_FALSE(model.unigrams.contains("after")) << "reading stops at \\end\\";

    // A file may start directly at a section line. Base-10 values are scaled by ln10, for example
    // -0.5 × 2.3025851 = -1.1512926.
    const auto one = loadText("\\1-grams:\n-1.0\tword\t-0.5\n");
    EXPECT_FLOAT_EQ(one.unigrams.at("word").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(one.unigrams.at("word").backoff, -1.1512926f);
}

TEST_F(ARPALanguageModelTest, BigramWordsSeparatedByASpaceOrByATab) {
    struct Case {
        std::string line;
        std::string first;
        std::string second;
        float backoff;
    };
    // A third field that is not a number leaves the back-off at 0, as with "none".
    const std::vector<Case> cases = {
        // The layout common tools write: the two words in one field, a space between them.
        {"-1.0\thello there\t-0.5", "hello", "there", -0.5f},
        {"-1.0\thello there", "hello", "there", 0.0f},
        {"-1.0\thello there\tnone", "hello", "there", 0.0f},
        // A tab between the words.
        {"-1.0\thello\tthere\t-0.5", "hello", "there", -0.5f},
        {"-1.0\thello\tthere", "hello", "there", 0.0f},
        // Anything but exactly two words around one space reads field by field.
        {"-1.0\thello  there\t-0.5", "hello  there", "-0.5", 0.0f},
        {"-1.0\ta b c\t-0.5", "a b c", "-0.5", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto model = loadText("\\2-grams:\n" + c.line + "\n");
        ASSERT_EQ(model.bigrams.size(), 1u);
        ASSERT_EQ(model.bigrams.begin()->second.size(), 1u);
        // Bigrams are keyed by the earlier word and then by the later one.
        const Entry& entry = model.bigrams.at(c.first).at(c.second);
        EXPECT_FLOAT_EQ(entry.logProb, -2.3025851f);
        EXPECT_FLOAT_EQ(entry.backoff, c.backoff * ARPALanguageModel::ln10);
    }
    // So a file in the usual layout scores its bigrams.
    const auto usual = loadText(
        "\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1.0\thello\t-0.3\n-2.0\tthere\n\n"
        "\\2-grams:\n-0.25\thello there\n\n\\end\\\n");
    // score takes the scored word first and the previous word second, so this looks up
    // bigrams["hello"]["there"].
    EXPECT_FLOAT_EQ(usual.score("there", "hello"), -0.25f * ARPALanguageModel::ln10);
}

TEST_F(ARPALanguageModelTest, MalformedNumbersSkipTheLine) {
    // 1.0x and abc make the log probability malformed, so those lines are skipped with a warning.
    // A leading space or trailing z in the back-off does not skip the line. "inf" parses as an
    // infinite log probability.
    const auto model = loadText(
        "\\1-grams:\n1.0x\tbad\nabc\tword\n-1\tgood\t 0.5\n-1\tfine\t0.5z\ninf\tinfinite\n");
    EXPECT_EQ(model.unigrams.size(), 3u);
    // A back-off field that is not wholly a number counts as 0.
    EXPECT_EQ(model.unigrams.at("good").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("fine").backoff, 0.0f);
    EXPECT_TRUE(std::isinf(model.unigrams.at("infinite").logProb));
    EXPECT_THAT(warnings(), Contains("Skipping malformed ARPA line: 1.0x\tbad"));
    EXPECT_THAT(warnings(), Contains("Skipping malformed ARPA line: abc\tword"));
}

TEST_F(ARPALanguageModelTest, LineEndsAndChunkBoundaries) {
    // A word long enough that its line crosses the 64 KiB read boundary.
    const std::string longWord(70000, 'w');
    // The 70000-byte word crosses the 64 KiB read boundary. The carriage return before each line
    // feed is not kept in the word "crlf".
    const auto model = loadText("\\1-grams:\r\n-1\tcrlf\r\n-1\t" + longWord + "\n-2\tlast");
    EXPECT_TRUE(model.unigrams.contains("crlf"));
    EXPECT_TRUE(model.unigrams.contains(longWord));
    EXPECT_FLOAT_EQ(model.unigrams.at("last").logProb, -2.0f * 2.3025851f)
        << "the last line needs no line feed";
    // An empty file gives an empty model and no error.
    EXPECT_TRUE(loadText("").unigrams.empty());
}

TEST_F(ARPALanguageModelTest, ALineThatIsNotUtf8IsSkippedWithAWarning) {
    const auto model =
        loadText("\\1-grams:\n-1\tbefore\n-1\tbad\xff\n-1\tafter\n\\2-grams:\n-1\tbefore after\n");
    EXPECT_TRUE(model.unigrams.contains("before"));
    EXPECT_TRUE(model.unigrams.contains("after"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_TRUE(model.bigrams.at("before").contains("after")) << "the bigram section is read";
    // In the warning text the invalid byte appears as U+FFFD.
    EXPECT_THAT(warnings(), Contains("Skipping malformed ARPA line: -1\tbad\uFFFD"));
}

TEST_F(ARPALanguageModelTest, AnOverlongLineIsSkippedWithoutBufferingItWhole) {
    // 3 << 20 is 3,145,728 bytes, far above the line limit. Only the start of the warning is
    // checked.
    const std::string huge(3 << 20, 'x');
    const auto model = loadText("\\1-grams:\n-1\tfirst\n-1\t" + huge + "\n-1\tnext\n");
    EXPECT_TRUE(model.unigrams.contains("first"));
    EXPECT_TRUE(model.unigrams.contains("next"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_THAT(warnings(), Contains(HasSubstr("Skipping malformed ARPA line: -1\txxx")));
}

TEST_F(ARPALanguageModelTest, TheLineLimitIsExactWhereverTheLineStarts) {
    constexpr std::size_t limit = ARPALanguageModel::maxLineBytes;
    struct Case {
        std::size_t lineBytes;  // before the line feed
        std::size_t offset;     // where the line starts in the file
        bool read;
    };
    // Offsets: right after the section line, and just before the first 64 KiB read ends.
    const std::size_t late = 65536 - 7;
    const std::vector<Case> cases = {
        {limit, 10, true},          {limit + 1, 10, false},   {limit + 5, 10, false},
        {limit, late, true},        {limit + 1, late, false}, {limit + 5, late, false},
        {limit + 65536, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lineBytes) + " bytes at " + std::to_string(c.offset));
        hubtest::RecordingLog::shared()->clear();
        std::string text = "\\1-grams:\n";
        // Unigram lines of one word each up to the line's start.
        while (text.size() < c.offset) {
            const std::size_t room = c.offset - text.size();
            text += room >= 8
                        ? "-1\t" + std::string(room - 5 > 60000 ? 60000 : room - 5, 'p') + "\n"
                        : std::string(room - 1, ' ') + "\n";
        }
        ASSERT_EQ(text.size(), c.offset);
        // "-1\t" plus lineBytes − 3 letters makes the line exactly lineBytes long before its line
        // feed.
        const std::string word(c.lineBytes - 3, 'w');
        text += "-1\t" + word + "\n-1\tnext\n";
        const auto model = loadText(text);
        EXPECT_EQ(model.unigrams.contains(word), c.read);
        EXPECT_TRUE(model.unigrams.contains("next"));
        // Exactly one warning for a skipped line, and none otherwise, also shows that the filler
        // and blank lines log nothing.
        EXPECT_EQ(warnings().size(), c.read ? 0u : 1u);
    }
}

TEST_F(ARPALanguageModelTest, AFileThatCannotBeOpenedIsAnError) {
    const auto missing = dir_.path() / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        FAIL() << "loaded a missing file";
    } catch (const ARPAError& e) {
        // The message names the full path given to load.
        EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + missing.string());
    }
}

TEST_F(ARPALanguageModelTest, ScoresWithBackoff) {
    // Entries set by hand are used as given, with no ln10 scaling.
    ARPALanguageModel model;
    model.unigrams["prev"] = {-1.0f, -0.7f};
    model.unigrams["word"] = {-2.0f, 0.0f};
    model.bigrams["prev"]["word"] = {-0.25f, -3.0f};
    // An unknown word with no previous word scores -23.026.
    EXPECT_FLOAT_EQ(model.score("unknown"), -23.026f);
    // -23.026 plus the previous word's unigram back-off of -0.7 gives -23.726.
    EXPECT_FLOAT_EQ(model.score("unknown", "prev"), -23.726f);
    // The hit uses neither the previous word's back-off (-0.7) nor the bigram's own back-off
    // (-3.0).
    EXPECT_FLOAT_EQ(model.score("word", "prev"), -0.25f) << "a bigram hit ignores back-off";
    // A previous word that is not a unigram adds no back-off, so only the unigram's -2.0 is left.
    EXPECT_FLOAT_EQ(model.score("word", "stranger"), -2.0f);
    EXPECT_FLOAT_EQ(model.score("word"), -2.0f);
}

}  // namespace
}  // namespace sonaveil::test
