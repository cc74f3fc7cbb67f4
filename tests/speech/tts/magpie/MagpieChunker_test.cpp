// Magpie's chunker (sentence merging, clause, conjunction and word cuts, pauses) and the
// IPA spans between vertical bars.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonaveil/tts/magpie/MagpieChunker.hpp"

namespace sonaveil {
namespace {

using Segment = MagpieIpaOverride::Segment;

// A sentence of exactly n characters: a capital, lower-case words of four letters, a full stop.
std::string sentence(std::size_t n) {
    std::string s(n - 1, 'a');
    s[0] = 'A';
    for (std::size_t i = 4; i + 2 < s.size(); i += 5) s[i] = ' ';
    return s + ".";
}

std::vector<std::int64_t> codes(const std::vector<MagpieTextChunk>& chunks) {
    std::vector<std::int64_t> out;
    for (const MagpieTextChunk& c : chunks) out.push_back(c.estimatedCodes);
    return out;
}

std::vector<std::string> texts(const std::vector<MagpieTextChunk>& chunks) {
    std::vector<std::string> out;
    for (const MagpieTextChunk& c : chunks) out.push_back(c.text);
    return out;
}

TEST(MagpieChunkerTest, SentencesMergeWithinTheirBudgets) {
    const auto en = MagpieLanguage::english;
    EXPECT_TRUE(MagpieChunker::chunk("", en).empty());
    EXPECT_TRUE(MagpieChunker::chunk(" \n\t\u2028 ", en).empty());
    EXPECT_EQ(MagpieChunker::chunk("  Hello world.\n", en),
              (std::vector<MagpieTextChunk>{{"Hello world.", 28, 250}}));

    struct Case {
        std::vector<std::size_t> sentences;  // lengths in characters
        std::vector<std::int64_t> codes;
    };
    const std::vector<Case> cases = {
        // 92 + 92 = 184: within 220, above 165, neither short.
        {{40, 40, 40}, {92, 92, 92}},
        // Pairs of 69 make 141 (61 characters with the blank); a third would make 210.
        {{30, 30, 30, 30}, {141, 141}},
        // A short sentence (23 codes) joins the group before it up to 220.
        {{40, 10}, {118}},
        {{80, 10}, {210}},
        {{90, 10}, {207, 23}},
        // A long sentence after a short first one joins it likewise.
        {{10, 80}, {210}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::size_t n : c.sentences) text += sentence(n) + " ";
        EXPECT_EQ(codes(MagpieChunker::chunk(text, en)), c.codes) << text;
    }
}

TEST(MagpieChunkerTest, PausesFollowTheLastCharacter) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"Hello there", 100}, {"Hello there,", 80},  {"Hello there\u2014", 100},
        {"Hello there!", 250}, {"你好。", 250},      {"你好，", 80},
        {"Hello there\"", 100}, {"", 100},
    };
    for (const auto& [text, pause] : cases) {
        EXPECT_EQ(MagpieChunker::makeChunk(text, 1).pauseAfterMs, pause) << text;
    }
}

TEST(MagpieChunkerTest, OversizedGroupsAreCutAtClausesThenConjunctionsThenWords) {
    // Mandarin without a clause mark or a blank stays whole: 40 × 7 = 280 codes.
    std::string mandarin;
    for (int i = 0; i < 40; ++i) mandarin += "中";
    EXPECT_EQ(codes(MagpieChunker::chunk(mandarin, MagpieLanguage::mandarin)),
              std::vector<std::int64_t>{280});

    // 150 characters without commas, " and " near the middle.
    const std::string left = sentence(73).substr(0, 72);
    const std::string right = "b" + sentence(73).substr(1);
    const auto cut = MagpieChunker::chunk(left + " and " + right, MagpieLanguage::english);
    EXPECT_EQ(texts(cut), (std::vector<std::string>{left, right}));

    // Clause marks first: each piece keeps its mark and its pause.
    const std::string clauses = sentence(60).substr(0, 59) + ", " + sentence(60).substr(0, 59) +
                                "; " + sentence(60);
    const auto pieces = MagpieChunker::chunk(clauses, MagpieLanguage::english);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].pauseAfterMs, 80);
    EXPECT_EQ(pieces[2].pauseAfterMs, 250);

    // Neither clause nor conjunction: runs of words.
    const auto words = MagpieChunker::chunk(sentence(300), MagpieLanguage::english);
    ASSERT_GE(words.size(), 2u);
    for (const MagpieTextChunk& c : words) EXPECT_LE(c.estimatedCodes, 220) << c.text;
}

TEST(MagpieChunkerTest, ConjunctionCuts) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        // Equal balance: " and " comes first in the list and wins over the earlier " because ".
        {"aaaaaaaaaa because bbbb and cccccccccccc", {"aaaaaaaaaa because bbbb", "cccccccccccc"}},
        {"Left AND right", {"Left", "right"}},
        {"no cut here", {"no cut here"}},
        {" and x", {"x"}},
        // Lower-casing İ gives two scalars: the cut still lies at the text's own characters.
        {"\u0130\u0130\u0130\u0130 and xy", {"\u0130\u0130\u0130\u0130", "xy"}},
        {"\u1E9E\u1E9E or \u00DF\u00DF\u00DF", {"\u1E9E\u1E9E", "\u00DF\u00DF\u00DF"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MagpieChunker::splitAtConjunction(c.text), c.parts) << c.text;
    }
}

TEST(MagpieChunkerTest, WordPacking) {
    // 17 words of 12 codes (204), then one of 19: a run of 194 codes and a last run of 17,
    // which joins it (211 ≤ 220).
    std::string text;
    for (int i = 0; i < 17; ++i) text += "abcd ";
    EXPECT_EQ(MagpieChunker::splitAtWords(text + "abcdefg", 2.3),
              std::vector<std::string>{text + "abcdefg"});
    // A last run of 30 codes or more stays apart.
    const auto parts = MagpieChunker::splitAtWords(text + "abcdefghijklm", 2.3);
    EXPECT_EQ(parts, (std::vector<std::string>{text.substr(0, text.size() - 1), "abcdefghijklm"}));
    EXPECT_EQ(MagpieChunker::splitAtWords(" \n ", 2.3), std::vector<std::string>{" \n "});
}

TEST(MagpieIpaOverrideTest, SpansBetweenBars) {
    struct Case {
        std::string text;
        std::vector<Segment> segments;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"plain text", {Segment::plain("plain text")}},
        {"say |h \u0259 l o\u028A| now",
         {Segment::plain("say "), Segment::ipa({"h", "\u0259", "l", "o\u028A"}),
          Segment::plain(" now")}},
        {"a|b", {Segment::plain("a"), Segment::plain("|b")}},
        {"|x|", {Segment::ipa({"x"})}},
        {"|", {Segment::plain("|")}},
        {"||", {}},
        {"a| \n |b", {Segment::plain("a"), Segment::plain("b")}},
        {"|a  b\tc|d|", {Segment::ipa({"a", "b", "c"}), Segment::plain("d"), Segment::plain("|")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MagpieIpaOverride::parse(c.text), c.segments) << c.text;
    }
}

}  // namespace
}  // namespace sonaveil
