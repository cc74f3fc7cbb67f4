// The synthesis front end from files on disk: a tiny compiled grapheme-to-phoneme pair, its
// vocabulary and the lexicon written into a temporary HOME's model folder, then a word
// phonemized and an SSML text resolved.
#include <gtest/gtest.h>

#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"
#include "sonaveil/tts/frontend/SSMLProcessor.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::tts_front_end_end_to_end_test {
namespace {

using W = platform::ml::testing::ModelWriter;

constexpr std::int64_t kTokens = 10;

// The encoder only casts the ids; the decoder's logits are the rows of a table picked by the
// tokens given, so the next token follows the last: start 1 -> 7 -> 8 -> 9 -> end 2.
void writeG2PPair(const std::filesystem::path& folder) {
    W encoder;
    encoder.input("input_ids", "int32", {1, -1});
    encoder.op("encoder_hidden_states", W::type("fp32", {1, -1}), "cast",
               {{"x", "input_ids"}, {"dtype", W::str("fp32")}});
    encoder.output("encoder_hidden_states")
        .write(folder / std::string(ModelNames::G2P::encoderFile));

    std::vector<float> table(kTokens * kTokens, 0.0f);
    const std::pair<int, int> next[] = {{1, 7}, {7, 8}, {8, 9}, {9, 2}};
    for (const auto& [from, to] : next) table[static_cast<std::size_t>(from * kTokens + to)] = 1.0f;
    W decoder;
    decoder.input("decoder_input_ids", "int32", {1, -1})
        .input("encoder_hidden_states", "fp32", {1, -1})
        .input("position_ids", "int32", {1, -1})
        .input("causal_mask", "fp32", {1, -1, -1});
    decoder.weight("table", "fp32", {kTokens, kTokens}, table);
    decoder.op("logits", W::type("fp32", {1, -1, kTokens}), "gather",
               {{"x", "table"}, {"indices", "decoder_input_ids"}, {"axis", W::int32(0)}});
    decoder.output("logits").write(folder / std::string(ModelNames::G2P::decoderFile));
}

TEST(TtsFrontEndEndToEnd, PhonemizesFromTheModelFolderAndResolvesSSML) {
    ttstest::HomeSandbox sandbox;
    writeG2PPair(sandbox.kokoro());
    ttstest::writeText(sandbox.kokoro() / "g2p_vocab.json", R"({
        "grapheme_to_id": {"c": 4, "a": 5, "t": 6},
        "id_to_phoneme": {"7": "k", "8": "æ", "9": "t"},
        "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})");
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
