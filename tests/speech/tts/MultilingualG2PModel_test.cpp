// The multilingual byte-level model over scripted in-process pairs: languages and prompts, byte
// tokens back to characters, the step limit, and loading failures with and without "CI".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diarization/DiarizationTestSupport.hpp"
#include "sonaveil/tts/frontend/MultilingualG2PModel.hpp"
#include "sonaveil/tts/frontend/TtsConstants.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::multilingual_g2p_model_test {
namespace {

using ::testing::Contains;
using ttstest::Calls;
using L = MultilingualG2PLanguage;
using Symbols = std::vector<std::string>;

// Byte b is token b + 3, so the 256 bytes take 3 to 258. Token 0 starts decoding and 1 ends it. 2
// and 259 stand for no byte.
constexpr int kVocabulary = 260;
const std::vector<std::string> kEncoderInputs{"input_ids", "attention_mask"};
const std::vector<std::string> kDecoderInputs{"decoder_input_ids", "encoder_hidden_states",
                                              "encoder_attention_mask"};

// The byte tokens of a text, then the end token.
std::vector<std::vector<float>> bytesThenEnd(const std::string& text, std::vector<int> extra = {}) {
    // Extra tokens come first, then each byte of the text shifted by 3, then the end token 1.
    std::vector<std::vector<float>> rows;
    for (const int token : extra) rows.push_back(ttstest::oneHot(token, kVocabulary));
    for (const char c : text)
        rows.push_back(ttstest::oneHot(static_cast<unsigned char>(c) + 3, kVocabulary));
    rows.push_back(ttstest::oneHot(1, kVocabulary));
    return rows;
}

class MultilingualG2PModelTest : public ::testing::Test {
  protected:
    // Empty model folders let the loader's existence checks pass before the scripted models are
    // handed out. The encoder's hidden output is named last_hidden_state.
    std::unique_ptr<MultilingualG2PModel> model(std::vector<std::vector<float>> script) {
        std::filesystem::create_directories(sandbox_.kokoro() / "MultilingualG2PEncoder.mlmodelc");
        std::filesystem::create_directories(sandbox_.kokoro() / "MultilingualG2PDecoder.mlmodelc");
        return std::make_unique<MultilingualG2PModel>(ttstest::scriptedLoader(
            ttstest::scriptedEncoder(kEncoderInputs, "last_hidden_state", calls_),
            ttstest::scriptedDecoder(kDecoderInputs, std::move(script), calls_), calls_));
    }

    ttstest::HomeSandbox sandbox_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    testing::RecordedLog log_;
};

TEST_F(MultilingualG2PModelTest, LanguagesHaveTheirRawValuesPromptsAndVoicePrefixes) {
    const std::vector<std::string> raw{"eng-us", "eng-uk", "spa",    "fra", "hin",
                                       "ita",    "jpn",    "por-bz", "cmn"};
    // All nine languages round-trip through their raw values, and each prompt is "<raw>: ".
    ASSERT_EQ(allMultilingualG2PLanguages().size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const L language = allMultilingualG2PLanguages()[i];
        EXPECT_EQ(toRawValue(language), raw[i]);
        EXPECT_EQ(multilingualG2PLanguageFromRawValue(raw[i]), language);
        EXPECT_EQ(promptPrefix(language), "<" + raw[i] + ">: ");
    }
    // The voice's first letter picks the language. "AF_heart", "a", "ax" and "kf" give nothing, so
    // the first letter must be lower case and known, and the second letter also matters.
    const std::pair<std::string, std::optional<L>> voices[] = {
        {std::string(TtsConstants::defaultVoice), L::americanEnglish},
        {"am_x", L::americanEnglish},
        {"bf", L::britishEnglish},
        {"em", L::spanish},
        {"ff", L::french},
        {"hm", L::hindi},
        {"if", L::italian},
        {"jm", L::japanese},
        {"pf", L::brazilianPortuguese},
        {"zm_yunxi", L::mandarinChinese},
        {"AF_heart", std::nullopt},
        {"a", std::nullopt},
        {"ax", std::nullopt},
        {"kf", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [voice, language] : voices)
        EXPECT_EQ(multilingualG2PLanguageForVoice(voice), language) << voice;
    // Raw-value lookup is case-sensitive.
    EXPECT_EQ(multilingualG2PLanguageFromRawValue("ENG-US"), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, ThePromptGoesInAsBytesAndTheBytesComeBackAsCharacters) {
    // Tokens 0, 2 and 259 are no bytes; the blank between the letters is dropped, the letter
    // with its combining mark stays one character.
    auto g2p = model(bytesThenEnd("o k\te\u0301", {0, 2, 259}));
    // The script has three non-byte tokens, seven bytes and the end token. Tokens 0, 2 and 259 are
    // skipped, the space and the tab are dropped, and "e" with its combining mark comes back as
    // one symbol.
    EXPECT_EQ(g2p->phonemize("ok", L::americanEnglish), (Symbols{"o", "k", "e\u0301"}));

    ASSERT_EQ(calls_->encoder.size(), 1u);
    // The prompt "<eng-us>: ok" is 12 bytes, each shifted by 3, with an all-ones attention mask of
    // the same length.
    const std::string prompt = "<eng-us>: ok";
    std::vector<std::int64_t> expected;
    for (const char c : prompt) expected.push_back(static_cast<unsigned char>(c) + 3);
    EXPECT_EQ(expected.size(), 12u);
    EXPECT_EQ(ttstest::ints(calls_->encoder[0].at("input_ids")), expected);
    EXPECT_EQ(ttstest::ints(calls_->encoder[0].at("attention_mask")),
              std::vector<std::int64_t>(12, 1));
    const auto& first = calls_->decoder.front();
    // Decoding starts from token 0. The last call carries 11 ids: the start token plus the ten
    // tokens chosen before the end.
    EXPECT_EQ(ttstest::ints(first.at("decoder_input_ids")), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(ttstest::ints(first.at("encoder_attention_mask")), std::vector<std::int64_t>(12, 1));
    EXPECT_EQ(ttstest::ints(calls_->decoder.back().at("decoder_input_ids")).size(), 11u);
    EXPECT_EQ(calls_->loadedWith,
              (std::vector<platform::ml::ComputeUnits>{platform::ml::ComputeUnits::cpuOnly,
                                                       platform::ml::ComputeUnits::cpuOnly}));
}

TEST_F(MultilingualG2PModelTest, DecodedOutputsWithoutUsableBytes) {
    // No bytes at all, or only non-byte tokens, gives nullopt.
    EXPECT_EQ(model(bytesThenEnd(""))->phonemize("a", L::french), std::nullopt);
    EXPECT_EQ(model(bytesThenEnd("", {0, 2}))->phonemize("a", L::french), std::nullopt);
    // Blanks only: an empty list, not nothing.
    EXPECT_EQ(model(bytesThenEnd(" \t "))->phonemize("a", L::french), Symbols{});
    // An invalid sequence, and a never-ending decoder whose 128 bytes end inside a character.
    EXPECT_EQ(model(bytesThenEnd("a\xC3"))->phonemize("a", L::french), std::nullopt);
    calls_->decoder.clear();
    EXPECT_EQ(model({ttstest::oneHot(0xC3 + 3, kVocabulary)})->phonemize("a", L::french),
              std::nullopt);
    EXPECT_EQ(calls_->decoder.size(), 128u);
}

TEST_F(MultilingualG2PModelTest, MissingModelsFailWithoutCIAndGiveNothingWithIt) {
    MultilingualG2PModel g2p;
    try {
        // The encoder folder is the first missing model reported, with kind modelLoadFailed and
        // its path.
        g2p.loadModels();
        FAIL() << "loaded without models";
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc "
                  "not found at " +
                      (sandbox_.kokoro() / "MultilingualG2PEncoder.mlmodelc").string());
    }
    // Without CI, phonemize throws the load error. With CI set, even to an empty string, it
    // returns nullopt and logs the word.
    EXPECT_THROW(g2p.phonemize("hola", L::spanish), MultilingualG2PError);
    const ttstest::ScopedEnv ci("CI", std::string());
    EXPECT_EQ(g2p.phonemize("hola", L::spanish), std::nullopt);
    EXPECT_THAT(log_->messages(),
                Contains("Multilingual G2P unavailable in CI, returning nil for word: hola"));
}

}  // namespace
}  // namespace sonaveil::multilingual_g2p_model_test
