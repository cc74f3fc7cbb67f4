/*
 * Checks MandarinG2P from text to Bopomofo output over a small in-memory dictionary. Punctuation
 * and characters without a reading end a run of syllables. Words resolve through the user lexicon,
 * then the longest dictionary phrase, then a character's first reading, and each run is
 * erhua-merged and tone-changed on its own before spelling. g2pTestDict is shared by every test,
 * and G2pwPipeline adds a synthetic g2pW model whose run counter shows when the model is
 * consulted. The last tests show a model answer overriding the dictionary pick for a polyphone and
 * a failing model falling back to that pick.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/MandarinG2P.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/support/MandarinG2pwSupport.hpp"

namespace sonaveil::test {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using G2P = MandarinG2P;

// Besides the phrases, 好, 行 and 长 have two readings each, 空 has none so it passes through as text,
// and 坏's only reading is one the Bopomofo map cannot spell.
MandarinPinyinDict g2pTestDict(MandarinPinyinDict::Phrases phrases = {
                                   {"你好", {"nǐ", "hǎo"}},
                                   {"银行", {"yín", "háng"}},
                                   {"中华", {"zhōng", "huá"}},
                                   {"中华人民", {"zhōng", "huá", "rén", "mín"}},
                               }) {
    return MandarinPinyinDict(std::move(phrases), {{U'你', {"nǐ"}},
                                                   {U'好', {"hǎo", "hào"}},
                                                   {U'我', {"wǒ"}},
                                                   {U'很', {"hěn"}},
                                                   {U'行', {"xíng", "háng"}},
                                                   {U'长', {"cháng", "zhǎng"}},
                                                   {U'银', {"yín"}},
                                                   {U'花', {"huā"}},
                                                   {U'儿', {"ér"}},
                                                   {U'大', {"dà"}},
                                                   {U'中', {"zhōng"}},
                                                   {U'人', {"rén"}},
                                                   {U'空', {}},
                                                   {U'坏', {"xyz"}}});
}

// The error text phonemize fails with, or the output.
std::string g2pOutputOrError(const G2P& g2p, std::string_view text) {
    // Returns the phonemes, or "error: " plus what() after checking the error is an
    // input-processing failure.
    try {
        return g2p.phonemize(text);
    } catch (const RavareDerIduzi& error) {
        EXPECT_EQ(error.kind(), RavareDerIduzi::Kind::inputProcessingFailed);
        return std::string("error: ") + error.what();
    }
}

// Whitespace-only input counts as empty, full-width punctuation maps to ASCII, 「」 become curly
// quotes, and runs of whitespace collapse to one space. Worked example: 你好你好 is four third tones
// in one run, and tone change gives 2 2 2 3. In 你㐀空好 the readingless characters split the run, so
// 你 and 好 each keep tone 3.
TEST(MandarinG2PTest, TextsToPhonemes) {
    const G2P g2p(g2pTestDict());
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"", "error: DedaduRav input processing failed: (empty input)"},
        {" \n\t\u3000 ", "error: DedaduRav input processing failed: (empty input)"},
        {"，", ","},
        // The comma ends the first run: each phrase is tone-changed on its own.
        {"你好，你好", "ㄋㄧ2ㄏㄠ3,ㄋㄧ2ㄏㄠ3"},
        {"你好你好", "ㄋㄧ2ㄏㄠ2ㄋㄧ2ㄏㄠ3"},
        {"a  b", "a b"},
        {" 「你好」\r\n！ ", "\u201Cㄋㄧ2ㄏㄠ3\u201D !"},
        {"AI你好", "AIㄋㄧ2ㄏㄠ3"},
        // Characters without a reading pass through, alone or between others.
        {"㐀㐁", "㐀㐁"},
        {"你㐀空好", "ㄋㄧ3㐀空ㄏㄠ3"},
        // A polyphone outside a phrase takes the dictionary's first reading.
        {"行", "ㄒ应2"},
        {"银行", "阴2ㄏㄤ2"},
        // Erhua joins the syllable before it in the same run only.
        {"花儿", "ㄏ穵ㄦ1"},
        {"儿", "ㄦ2"},
        {"儿儿", "ㄦ2ㄦ2"},
        {"花，儿", "ㄏ穵1,ㄦ2"},
        {"花儿花儿", "ㄏ穵ㄦ1ㄏ穵ㄦ1"},
        // Phrases of the longest length, and shorter ones sharing their start.
        {"中华人民", "ㄓ中1ㄏ穵2ㄖㄣ2ㄇ阴2"},
        {"中华人", "ㄓ中1ㄏ穵2ㄖㄣ2"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2pOutputOrError(g2p, c.text), c.phonemes) << c.text;
}

// The output shows 好 read hǎo, with 你 changed to tone 2 before it, rather than the
// single-character phrase's hào.
TEST(MandarinG2PTest, WithOnlySingleCharacterPhrasesEveryCharacterIsResolvedAlone) {
    const G2P g2p(g2pTestDict({{"好", {"hào"}}}));
    ASSERT_EQ(g2p.dict().maxPhraseCharCount(), 1);
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
}

// A target pairs a segment index with a character index. Here 行 is segment 2 and character 3, 长 is
// segment 5 and character 6, and the second 行 is segment 7 and character 8. The 好 inside the
// phrase 你好 and the single-reading characters are not targets.
TEST(MandarinG2PTest, SegmentsAndPolyphoneTargets) {
    const std::vector<std::string> characters{"你", "好", "大", "行", "a", ",", "长", "坏", "行"};
    const std::vector<G2P::Segment> segments{
        G2P::Pinyin{{"nǐ", "hǎo"}}, G2P::Pinyin{{"dà"}},   G2P::Pinyin{{"xíng"}},
        G2P::Literal{"a"},          G2P::Punctuation{","}, G2P::Pinyin{{"cháng"}},
        G2P::Pinyin{{"xyz"}},       G2P::Pinyin{{"xíng"}},
    };
    const std::vector<G2P::PolyphoneTarget> targets{{2, 3}, {5, 6}, {7, 8}};
    // The same with the runs cut into two-character words that are no phrases.
    const G2P plain(g2pTestDict());
    const G2P cut(g2pTestDict(),
                  MandarinJiebaHmm(twoCharacterWordTables({"大", "行", "长", "坏"})));
    for (const G2P* g2p : {&plain, &cut}) {
        const G2P::Segmentation result = g2p->segment(characters);
        EXPECT_EQ(result.segments, segments);
        EXPECT_EQ(result.targets, targets);
    }
}

// The user's 银 outranks the phrase 银行, which leaves 行 alone with its first reading xíng.
TEST(MandarinG2PTest, UserWordsWinOverPhrasesAndKeepTheirPlace) {
    const G2P g2p(g2pTestDict(),
                  MandarinCustomLexicon(std::unordered_map<std::string, std::vector<std::string>>{
                      {"银", {"yin4"}}, {"花", {"hua3", "@ㄦ5", "hua1"}}}));
    EXPECT_EQ(g2p.phonemize("银行"), "阴4ㄒ应2");
    // The spelled token ends the syllable run: hua3 and hua1 are not tone-changed together.
    EXPECT_EQ(g2p.phonemize("我大花很"), "我3ㄉㄚ4ㄏ穵3ㄦ5ㄏ穵1ㄏㄣ3");
    // User-lexicon pinyin becomes Syllables segments, and a Bopomofo token becomes a Literal
    // segment between them.
    const auto words = g2p.segment(StringUtils::graphemeClusters("大花"));
    EXPECT_EQ(words.segments,
              (std::vector<G2P::Segment>{G2P::Pinyin{{"dà"}}, G2P::Syllables{{{"hua", 3}}},
                                         G2P::Literal{"ㄦ5"}, G2P::Syllables{{{"hua", 1}}}}));
}

// An er joins the syllable before it as erhua only when that syllable has a non-empty base and is
// not itself er. A leading er, an er after er, and an er after an empty base stay.
TEST(MandarinG2PTest, ErhuaMerge) {
    const auto syllables = [](std::vector<std::string> bases) {
        std::vector<Syllable> out;
        for (auto& base : bases) out.push_back({std::move(base), 4, false});
        return out;
    };
    const auto erhua = [](std::string base) { return Syllable{std::move(base), 4, true}; };
    const struct {
        std::vector<Syllable> in;
        std::vector<Syllable> out;
    } cases[] = {
        {syllables({"hua", "er"}), {erhua("hua")}},
        {syllables({"er"}), syllables({"er"})},
        {syllables({"er", "er"}), syllables({"er", "er"})},
        {syllables({"a", "er", "b", "er"}), {erhua("a"), erhua("b")}},
        {syllables({"", "er"}), syllables({"", "er"})},
        // An er after an er stays; the one before it joins hua.
        {syllables({"hua", "er", "er"}), {erhua("hua"), Syllable{"er", 4, false}}},
    };
    for (const auto& c : cases) {
        auto run = c.in;
        MandarinErhua::merge(run);
        EXPECT_EQ(run, c.out);
    }
}

// The cases bound the accepted code points at U+3400–U+4DBF and U+4E00–U+9FFF. U+33FF, U+A000,
// U+20000 and the full-width A fall outside.
TEST(MandarinG2PTest, ContainsHanzi) {
    const struct {
        const char* text;
        bool hanzi;
    } cases[] = {
        {"", false},           {"hello", false}, {"\uFF21", false},
        {"\u4E2D", true},      {"\u3400", true}, {"\u9FFF", true},
        {"\U00020000", false}, {"\u4DBF", true}, {"\u33FF\uA000", false},
        {"ab中", true},
    };
    for (const auto& c : cases) EXPECT_EQ(G2P::containsHanzi(c.text), c.hanzi) << c.text;
}

// The reading xyz parses with tone 5 but cannot be spelled, so it is dropped with a warning on
// stderr. When nothing at all is left, phonemize throws.
TEST(MandarinG2PTest, UnspellableSyllablesAreDroppedWithAWarning) {
    const G2P g2p(g2pTestDict());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(g2pOutputOrError(g2p, "你坏"), "ㄋㄧ3");
    EXPECT_EQ(g2pOutputOrError(g2p, "坏"),
              "error: DedaduRav input processing failed: Mandarin G2P produced no phonemes for "
              "input '坏'");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Mandarin G2P dropped untranslatable syllable 'xyz5'"), std::string::npos)
        << log;
}

// 好 is the polyphone: labels 0 ㄏㄠˇ and 1 ㄏㄠˋ.
struct G2pwPipeline {
    // Counts model runs, so tests can tell when the dictionary alone answered.
    std::atomic<int> runs{0};
    std::shared_ptr<MandarinG2pwModel> model;
    G2P g2p;

    // The model has a window of 16 tokens and two labels. labels maps a token position to the
    // label scored highest there.
    explicit G2pwPipeline(G2pwOutput output, std::unordered_map<std::int32_t, int> labels = {})
        : model(std::make_shared<MandarinG2pwModel>(
              syntheticG2pwModel(16, scoresByPosition(2, std::move(labels)),
                                 platform::ml::MultiArrayDataType::float32, output, &runs),
              bertTokenizer({"我", "好", "很"}),
              MandarinPolyphoneCatalog(textLines({"好 ㄏㄠˇ", "好 ㄏㄠˋ"})), 16)),
          g2p(g2pTestDict(), std::nullopt, model) {}
};

// With the dictionary alone, 我好很 is three third tones and changes to 2 2 3. With the model
// answering label 0 for 好, the answer stands as its own segment, so each neighbour keeps tone 3.
// 我很 has no polyphone, so it costs no run and the count stays 2.
TEST(MandarinG2PTest, AG2pwAnswerStandsAloneBetweenTwoRuns) {
    EXPECT_EQ(G2P(g2pTestDict()).phonemize("我好很"), "我2ㄏㄠ2ㄏㄣ3");
    // Token 2 is the character 好.
    G2pwPipeline answered(G2pwOutput::logits, {{2, 0}});
    EXPECT_EQ(answered.g2p.phonemize("我好很"), "我3ㄏㄠ3ㄏㄣ3");
    // Here 好 is token 3, which the model scores for no reading: the first one is chosen.
    EXPECT_EQ(answered.g2p.phonemize("我，好"), "我3,ㄏㄠ3");
    EXPECT_EQ(answered.runs, 2);
    EXPECT_EQ(answered.g2p.phonemize("我很"), "我2ㄏㄣ3");
    EXPECT_EQ(answered.runs, 2);
}

// Each of the two calls tries the model again and, when it fails, logs the reason and produces
// exactly the dictionary-only output.
TEST(MandarinG2PTest, G2pwFailuresFallBackToTheDictionaryAndAreRetried) {
    for (const auto output : {G2pwOutput::renamed, G2pwOutput::failing}) {
        G2pwPipeline broken(output, {{2, 1}});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(broken.g2p.phonemize("我好很"), "我2ㄏㄠ2ㄏㄣ3");
        EXPECT_EQ(broken.g2p.phonemize("好"), "ㄏㄠ3");
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(broken.runs, 2);
        const std::string reason = output == G2pwOutput::renamed
                                       ? "g2pW model output 'logits' is missing"
                                       : "g2pW test model failed";
        EXPECT_NE(
            log.find("g2pW disambiguation failed (" + reason + ") — falling back to dict pick"),
            std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace sonaveil::test
