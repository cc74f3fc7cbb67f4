// The synthesis front end from files on disk: a tiny compiled grapheme-to-phoneme pair, its
// vocabulary and the lexicon written into a temporary HOME's model folder, then a word
// phonemized and an SSML text resolved.
#include <gtest/gtest.h>

#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"
#include "sonaveil/tts/frontend/SSMLProcessor.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::tts_front_end_end_to_end_test {
namespace {

TEST(TtsFrontEndEndToEnd, PhonemizesFromTheModelFolderAndResolvesSSML) {
    ttstest::HomeSandbox sandbox;
    ttstest::writeG2PPair(sandbox.kokoro());
    ttstest::writeText(sandbox.kokoro() / "g2p_vocab.json", ttstest::kG2PVocabulary);
    ttstest::writeText(sandbox.kokoro() / "us_lexicon_cache.json",
                       R"({"lower": {"hello": ["h", "ə", "l", "oʊ", "!"]},
                           "caseSensitive": {"Hello": ["h", "ɛ", "l", "oʊ"]}})");

    const auto result = SSMLProcessor::process(
        "Read <sub alias=\"the\">teh</sub> <say-as interpret-as=\"ordinal\">2</say-as> "
        "<phoneme ph=\"k æ t\">cat</phoneme> and <say-as interpret-as=\"time\">7:05</say-as>");
    EXPECT_EQ(result.text, "Read the second cat and seven oh five");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // The tags before the phoneme tag are still markup when its index is taken.
    EXPECT_EQ(
        result.phoneticOverrides[0],
        (TtsPhoneticOverride{14, {"k", "æ", "t"}, {"k", " ", "æ", " ", "t"}, "k æ t", "cat"}));

    G2PModel g2p;
    EXPECT_EQ(g2p.phonemize("cat"), (std::vector<std::string>{"k", "æ", "t"}));
    EXPECT_EQ(g2p.phonemize("tact"), (std::vector<std::string>{"k", "æ", "t"}));

    LexiconAssetCache lexicon;
    lexicon.load(sandbox.kokoro(), {"h", "ə", "ɛ", "l", "oʊ"});
    const auto [lower, caseSensitive] = lexicon.lexicons();
    EXPECT_EQ(lower.at("hello"), (std::vector<std::string>{"h", "ə", "l", "oʊ"}));
    EXPECT_EQ(caseSensitive.at("Hello"), (std::vector<std::string>{"h", "ɛ", "l", "oʊ"}));
}

}  // namespace
}  // namespace sonaveil::tts_front_end_end_to_end_test
