// Tone sandhi on syllable runs, plain and with word boundaries and tags.
#include <gtest/gtest.h>

#include <sstream>

#include "sonaveil/tts/frontend/MandarinToneSandhi.hpp"

namespace sonaveil::test {
namespace {

using MandarinPinyinNormalizer::Syllable;
using WordRange = MandarinToneSandhiPOS::WordRange;

// "yi1 ge4" to syllables and back.
std::vector<Syllable> syllablesOf(const std::string& text) {
    std::vector<Syllable> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back({word.substr(0, word.size() - 1), word.back() - '0', false});
    return out;
}

std::string spelledText(const std::vector<Syllable>& list) {
    std::string out;
    for (const Syllable& s : list)
        out += (out.empty() ? "" : " ") + s.base + std::to_string(s.tone);
    return out;
}

std::string sandhiPlain(const std::string& input) {
    auto list = syllablesOf(input);
    MandarinToneSandhi::apply(list);
    return spelledText(list);
}

std::string sandhiWithWords(const std::string& input, const std::vector<WordRange>& words,
                            const std::vector<std::string>& tags) {
    auto list = syllablesOf(input);
    MandarinToneSandhiPOS::apply(list, words, tags);
    return spelledText(list);
}

TEST(MandarinToneSandhiTest, WorkedResults) {
    struct Case {
        const char* input;
        const char* plain;
        std::vector<WordRange> words;
        std::vector<std::string> tags;
        const char* withWords;
    };
    const Case cases[] = {
        {"yi1 ge4", "yi2 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
        {"yi1 tian1", "yi4 tian1", {{0, 2}}, {"n"}, "yi4 tian1"},
        {"yi1 de5", "yi1 de5", {{0, 2}}, {"n"}, "yi1 de5"},
        {"bu4 shi4", "bu2 shi4", {{0, 2}}, {"v"}, "bu2 shi4"},
        {"bu4 hao3", "bu4 hao3", {{0, 2}}, {"a"}, "bu4 hao3"},
        {"kan4 bu4 kan4",
         "kan4 bu2 kan4",
         {{0, 1}, {1, 2}, {2, 3}},
         {"v", "d", "v"},
         "kan4 bu4 kan4"},
        {"ni3 hao3", "ni2 hao3", {{0, 2}}, {"l"}, "ni2 hao3"},
        {"zhan3 lan3 guan3", "zhan2 lan2 guan3", {{0, 3}}, {"n"}, "zhan2 lan2 guan3"},
        {"wo3 hen3 hao3",
         "wo2 hen2 hao3",
         {{0, 1}, {1, 2}, {2, 3}},
         {"r", "d", "a"},
         "wo2 hen2 hao3"},
        {"yi1 ge4", "yi2 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        // Four third tones: one run plainly, two words of two with words.
        {"ma3 ma3 ma3 ma3", "ma2 ma2 ma2 ma3", {{0, 2}, {2, 4}}, {"n", "n"}, "ma2 ma3 ma2 ma3"},
        {"yi1 yi1", "yi4 yi1", {{0, 2}}, {"m"}, "yi4 yi1"},
        // A final 一 or 不 has nothing to change by.
        {"hao3 yi1", "hao3 yi1", {{0, 2}}, {"n"}, "hao3 yi1"},
        {"hao3 bu4", "hao3 bu4", {{0, 2}}, {"n"}, "hao3 bu4"},
        // 不 first in the sentence changes whatever follows later.
        {"bu4 qu4 qu4", "bu2 qu4 qu4", {{0, 1}, {1, 3}}, {"d", "v"}, "bu2 qu4 qu4"},
        // Only the normalised letters count.
        {"Bu4 shi4", "Bu4 shi4", {{0, 2}}, {"v"}, "Bu4 shi4"},
        {"yī1 ge4", "yī1 ge4", {{0, 2}}, {"m"}, "yī1 ge4"},
        // 一 covered by no word, or by a longer word tagged "m", changes by the table.
        {"yi1 ge4", "yi2 ge4", {{1, 2}}, {"q"}, "yi2 ge4"},
        {"yi1 bai3", "yi4 bai3", {{0, 2}}, {"m"}, "yi4 bai3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sandhiPlain(c.input), c.plain);
        EXPECT_EQ(sandhiWithWords(c.input, c.words, c.tags), c.withWords);
    }
}

TEST(MandarinToneSandhiTest, ShortListsStayAsTheyAre) {
    EXPECT_EQ(sandhiPlain(""), "");
    EXPECT_EQ(sandhiPlain("yi1"), "yi1");
    EXPECT_EQ(sandhiWithWords("yi1", {{0, 1}}, {"n"}), "yi1");
    EXPECT_EQ(sandhiWithWords("", {{0, 3}}, {"n"}), "");
}

// Ranges past the list are clamped to it, empty ones are skipped and a word without a tag is
// untagged: nothing is read outside the list.
TEST(MandarinToneSandhiTest, WordRangesOutsideTheListAreClamped) {
    struct Case {
        const char* input;
        std::vector<WordRange> words;
        std::vector<std::string> tags;
        const char* expected;
    };
    const Case cases[] = {
        {"ni3 hao3", {{0, 5}}, {"l"}, "ni2 hao3"},
        {"ni3 hao3", {{1, 9}, {7, 9}}, {"l", "l"}, "ni3 hao3"},
        {"ni3 hao3", {{0, 1}, {4, 6}, {1, 2}}, {"r", "x", "a"}, "ni3 hao3"},
        {"ni3 hao3", {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, "ni3 hao3"},
        {"ni3 hao3", {{0, 1}, {1, 2}}, {}, "ni2 hao3"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {}, "yi2 ge4"},
        {"yi1 ge4", {{5, 3}, {0, 1}}, {"m"}, "yi2 ge4"},
        {"ni3 hao3", {}, {}, "ni3 hao3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sandhiWithWords(c.input, c.words, c.tags), c.expected);
    }
}

}  // namespace
}  // namespace sonaveil::test
