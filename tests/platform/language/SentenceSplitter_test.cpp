/*
 * Tests sentenceRanges, which splits text into byte ranges by the rules of a locale. The helper
 * sentences turns the ranges into substrings and checks that they cover the whole text: each one
 * starts where the last ended, and the last one ends at the text's size. So each case checks the
 * split and the coverage together. Trailing spaces belong to the sentence before them.
 */
#include "language/SentenceSplitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::language::sentenceRanges;

std::vector<std::string> sentences(const std::string& text, const char* locale) {
    std::vector<std::string> out;
    std::size_t previous = 0;
    for (const auto& [begin, end] : sentenceRanges(text, locale)) {
        // The first range must start at 0 and each later one at the previous end, so gaps and
        // overlaps both fail.
        EXPECT_EQ(begin, previous) << "ranges must cover the text";
        EXPECT_LE(end, text.size());
        out.push_back(text.substr(begin, end - begin));
        previous = end;
    }
    EXPECT_EQ(previous, text.size());
    return out;
}

TEST(SentenceSplitter, SplitsByTheLanguagesRules) {
    struct Case {
        const char* locale;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"en", "Hello world. How are you?", {"Hello world. ", "How are you?"}},
        // English abbreviations stay inside their sentence.
        {"en", "Mr. Smith arrived. He sat.", {"Mr. Smith arrived. ", "He sat."}},
        {"de", "Das ist gut. Wirklich!", {"Das ist gut. ", "Wirklich!"}},
        {"zh_Hans", "你好。今天天气很好！", {"你好。", "今天天气很好！"}},
        {"hi", "नमस्ते। आप कैसे हैं?", {"नमस्ते। ", "आप कैसे हैं?"}},
        {"en", "no end mark", {"no end mark"}},
        {"xx_unknown", "One. Two.", {"One. ", "Two."}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sentences(c.text, c.locale), c.expected) << c.locale << ": " << c.text;
    }
    // Empty text yields no ranges at all, not one empty range.
    EXPECT_TRUE(sentenceRanges("", "en").empty());
    // Malformed UTF-8 is still covered whole, in byte offsets.
    sentences(std::string("Bad \xff\xfe bytes. Next."), "en");
}

}  // namespace
