// The Mandarin front end's tables used together on one run of characters: cut into words by the
// HMM, words looked up in the dictionary, readings parsed, tones changed, syllables spelled.
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"
#include "sonaveil/tts/frontend/MandarinToneSandhi.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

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

}  // namespace
}  // namespace sonaveil::test
