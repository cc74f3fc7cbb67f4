// The Mandarin front end's tables used together on one run of characters: cut into words by the
// HMM, words looked up in the dictionary, readings parsed, tones changed, syllables spelled.
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/frontend/MandarinG2P.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"
#include "sonaveil/tts/frontend/MandarinToneSandhi.hpp"
#include "tts/support/MandarinG2pwSupport.hpp"

namespace sonaveil::test {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinFrontendChainTest, RunToBopomofo) {
    testsupport::TempDir dir;
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    // Each character's emission row points at its place in 一个 展览馆 好.
    const auto row = [](int state) {
        MandarinJiebaHmmTables::Row r{-9, -9, -9, -9};
        r[static_cast<std::size_t>(state)] = 0;
        return r;
    };
    writeJiebaTables(dir.path(), MandarinJiebaHmmTables(
                                     {-0.5, minusInfinity, minusInfinity, -0.5},
                                     std::vector<std::vector<double>>(4, {-0.5, -0.5, -0.5, -0.5}),
                                     {{"一", row(0)},
                                      {"个", row(2)},
                                      {"展", row(0)},
                                      {"览", row(1)},
                                      {"馆", row(2)},
                                      {"好", row(3)}}));
    writePinyinDict(dir.path(), {{U'好', {"hǎo", "hào"}}, {U'一', {"yī"}}},
                    {{"一个", {"yī", "gè"}}, {"展览馆", {"zhǎn", "lǎn", "guǎn"}}});

    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(dir.path()));
    const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin",
                                               dir.path() / "pinyin_phrases.bin");
    const std::vector<std::string> words = hmm.cut("一个展览馆好");
    ASSERT_EQ(words, (std::vector<std::string>{"一个", "展览馆", "好"}));

    std::vector<Syllable> syllables;
    std::vector<MandarinToneSandhiPOS::WordRange> ranges;
    for (const std::string& word : words) {
        const std::size_t first = syllables.size();
        if (const auto phrase = dict.phrases().find(word); phrase != dict.phrases().end()) {
            for (const auto& reading : phrase->second)
                syllables.push_back(MandarinPinyinNormalizer::parseToneMarked(reading));
        } else {
            const auto& readings = dict.singles().at(static_cast<std::uint32_t>(U'好'));
            syllables.push_back(MandarinPinyinNormalizer::parseToneMarked(readings.front()));
        }
        ranges.push_back({first, syllables.size()});
    }
    const auto spelled = [](const std::vector<Syllable>& list) {
        std::string out;
        for (const Syllable& s : list)
            out += MandarinBopomofoMap::encode(s.base, s.tone, s.erhua).value_or("?");
        return out;
    };
    ASSERT_EQ(spelled(syllables), "ㄧ1ㄍㄜ4ㄓㄢ3ㄌㄢ3ㄍ万3ㄏㄠ3");

    auto plain = syllables;
    MandarinToneSandhi::apply(plain);
    EXPECT_EQ(spelled(plain), "ㄧ2ㄍㄜ4ㄓㄢ2ㄌㄢ2ㄍ万2ㄏㄠ3");
    auto byWords = syllables;
    MandarinToneSandhiPOS::apply(byWords, ranges, {"m", "n", "a"});
    EXPECT_EQ(spelled(byWords), "ㄧ2ㄍㄜ4ㄓㄢ2ㄌㄢ2ㄍ万2ㄏㄠ3");
}

// A sentence with a date, a price, punctuation, a user word (小明), a dictionary phrase (银行),
// runs the HMM cuts and the polyphone 长, which the g2pW model reads cháng; every table comes
// from its file.
TEST(MandarinFrontendChainTest, SentenceToPhonemes) {
    testsupport::TempDir dir;
    const std::vector<std::string> hanzi{"二", "零", "四", "年", "三", "月", "五",
                                         "日", "小", "明", "在", "银", "行", "花",
                                         "了", "十", "点", "元", "买", "长", "笛"};
    writePinyinDict(dir.path(),
                    {{U'二', {"èr"}},
                     {U'零', {"líng"}},
                     {U'四', {"sì"}},
                     {U'年', {"nián"}},
                     {U'三', {"sān"}},
                     {U'月', {"yuè"}},
                     {U'五', {"wǔ"}},
                     {U'日', {"rì"}},
                     {U'小', {"xiǎo"}},
                     {U'明', {"míng"}},
                     {U'在', {"zài"}},
                     {U'银', {"yín"}},
                     {U'行', {"xíng", "háng"}},
                     {U'花', {"huā"}},
                     {U'了', {"le", "liǎo"}},
                     {U'十', {"shí"}},
                     {U'点', {"diǎn"}},
                     {U'元', {"yuán"}},
                     {U'买', {"mǎi"}},
                     {U'长', {"zhǎng", "cháng"}},
                     {U'笛', {"dí"}}},
                    {{"银行", {"yín", "háng"}}, {"小明", {"xiǎo", "míng"}}});
    writeJiebaTables(dir.path(), twoCharacterWordTables(hanzi));
    writeBytes(dir.path() / "vocab.txt", textLines(bertVocabLines(hanzi)));
    // Labels: 0 ㄏㄤˊ, 1 ㄒㄧㄥˊ, 2 ㄓㄤˇ, 3 ㄔㄤˊ.
    writeBytes(dir.path() / "POLYPHONIC_CHARS.txt",
               textLines({"行 ㄒㄧㄥˊ", "行 ㄏㄤˊ", "长 ㄓㄤˇ", "长 ㄔㄤˊ"}));
    writeBytes(dir.path() / "lexicon.txt", textLines({"# user words", "小明 xiao3 ming4"}));

    const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin",
                                               dir.path() / "pinyin_phrases.bin");
    // 长 is the 24th character of the normalised sentence, token 24 after [CLS].
    auto g2pw = std::make_shared<MandarinG2pwModel>(
        syntheticG2pwModel(64, scoresByPosition(4, {{24, 3}})),
        MandarinBertTokenizer(dir.path() / "vocab.txt"),
        MandarinPolyphoneCatalog::contentsOf(dir.path() / "POLYPHONIC_CHARS.txt"), 64);
    const auto lexicon = MandarinCustomLexicon::load(dir.path() / "lexicon.txt");
    MandarinG2P full(dict, MandarinJiebaHmm(MandarinJiebaHmmTables::load(dir.path())), g2pw);
    full.setCustomLexicon(lexicon);
    const MandarinG2P dictOnly(dict, lexicon);

    const std::string sentence = "2024年3月5日，小明在银行花了12.5元买长笛。";
    // Every 二 (èr) after a syllable of its run becomes that syllable's erhua: 零二, 十二. The
    // user's ming4 wins over the phrase 小明; 了 is a polyphone the catalogue does not list.
    EXPECT_EQ(full.phonemize(sentence),
              "ㄦ4ㄌ应ㄦ2ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4,ㄒ要3ㄇ应4ㄗㄞ4阴2ㄏㄤ2"
              "ㄏ穵1ㄌㄜ5ㄕ十ㄦ2ㄉ言2ㄨ3元2ㄇㄞ3ㄔㄤ2ㄉㄧ2.");
    // Without the model 长 keeps its first reading, zhǎng, and 买 before it changes tone.
    EXPECT_EQ(dictOnly.phonemize(sentence),
              "ㄦ4ㄌ应ㄦ2ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4,ㄒ要3ㄇ应4ㄗㄞ4阴2ㄏㄤ2"
              "ㄏ穵1ㄌㄜ5ㄕ十ㄦ2ㄉ言2ㄨ3元2ㄇㄞ2ㄓㄤ3ㄉㄧ2.");
}

}  // namespace
}  // namespace sonaveil::test
