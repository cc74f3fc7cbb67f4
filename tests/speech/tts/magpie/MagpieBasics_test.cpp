// The Magpie engine's error texts, constants, file names and public records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonaveil/tts/magpie/MagpieConstants.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {
namespace {

// Every factory is checked for both its kind and its full what() text, one table row per error
// case.
TEST(MagpieErrorTest, EveryCaseRendersItsText) {
    struct Case {
        MagpieError error;
        MagpieError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {MagpieError::modelFileNotFound("text_encoder.mlmodelc"),
         MagpieError::Kind::modelFileNotFound,
         "Magpie model file not found: text_encoder.mlmodelc"},
        {MagpieError::corruptedModel("decoder_step.mlmodelc", "bad weights"),
         MagpieError::Kind::corruptedModel,
         "Magpie model appears corrupted: decoder_step.mlmodelc (bad weights)"},
        {MagpieError::downloadFailed("x"), MagpieError::Kind::downloadFailed,
         "Magpie download failed: x"},
        {MagpieError::invalidConstants("constants.json: y"), MagpieError::Kind::invalidConstants,
         "Magpie constants invalid: constants.json: y"},
        {MagpieError::unsupportedLanguage("pt"), MagpieError::Kind::unsupportedLanguage,
         "Magpie does not support language code: pt"},
        {MagpieError::tokenizerDataMissing("fr", "french_chartokenizer_token2id.json"),
         MagpieError::Kind::tokenizerDataMissing,
         "Tokenizer data missing for fr: french_chartokenizer_token2id.json"},
        {MagpieError::textTooLong(257, 256), MagpieError::Kind::textTooLong,
         "Text produced 257 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidNpyFile("a.npy", "header out of range"),
         MagpieError::Kind::invalidNpyFile, "Invalid .npy file at a.npy: header out of range"},
        {MagpieError::inferenceFailed("decoder_step", "no output"),
         MagpieError::Kind::inferenceFailed, "Magpie decoder_step inference failed: no output"},
        // The bound is the speaker count, not the index.
        {MagpieError::invalidSpeakerIndex(7), MagpieError::Kind::invalidSpeakerIndex,
         "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::notInitialized(), MagpieError::Kind::notInitialized,
         "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    // STREQ compares the C string from what() with the row's text.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    // textTooLong also keeps its two numbers readable through value() and limit().
    const MagpieError tooLong = MagpieError::textTooLong(300, 256);
    EXPECT_EQ(tooLong.value(), 300);
    EXPECT_EQ(tooLong.limit(), 256);
}

// The file-name helpers insert the index as plain decimal, with no padding.
TEST(MagpieConstantNamesTest, FileNamesAndNumbers) {
    namespace F = MagpieConstants::Files;
    EXPECT_EQ(F::speakerFile(0), "speaker_0.npy");
    EXPECT_EQ(F::audioEmbeddingFile(12), "audio_embedding_12.npy");
    EXPECT_EQ(F::LocalTransformer::outProjBiasFile(7), "out_proj_7_bias.npy");
    EXPECT_EQ(F::LocalTransformer::outProjWeightFile(10), "out_proj_10_weight.npy");
    // The forbidden codes are the BOS id and the six ids after the EOS id.
    std::vector<std::int32_t> expected = {MagpieConstants::audioBosId};
    // The expected list is the BOS id followed by EOS + 1 through EOS + 6, seven ids in that
    // order.
    for (int i = 1; i <= 6; ++i) expected.push_back(MagpieConstants::audioEosId + i);
    EXPECT_EQ(std::vector<std::int32_t>(MagpieConstants::forbiddenAudioTokens.begin(),
                                        MagpieConstants::forbiddenAudioTokens.end()),
              expected);
    EXPECT_EQ(MagpieConstants::repoId, "Veltrion/magpie-tts-multilingual-357m-coreml");
}

// Language codes are matched case-sensitively: "EN" is refused, and so are an unsupported code and
// the empty string. Each accepted code maps back to the same raw text.
TEST(MagpieRecordsTest, LanguagesAndSpeakersFromRawValues) {
    const std::vector<std::pair<std::string, std::optional<MagpieLanguage>>> codes = {
        {"en", MagpieLanguage::english}, {"es", MagpieLanguage::spanish},
        {"de", MagpieLanguage::german},  {"fr", MagpieLanguage::french},
        {"it", MagpieLanguage::italian}, {"vi", MagpieLanguage::vietnamese},
        {"zh", MagpieLanguage::mandarin}, {"hi", MagpieLanguage::hindi},
        {"EN", std::nullopt},            {"pt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [code, language] : codes) {
        EXPECT_EQ(magpieLanguageFromRawValue(code), language) << code;
        if (language) {
            EXPECT_EQ(toRawValue(*language), code);
        }
    }
    // The list of all languages starts with English and ends with Hindi.
    EXPECT_EQ(allMagpieLanguages.front(), MagpieLanguage::english);
    EXPECT_EQ(allMagpieLanguages.back(), MagpieLanguage::hindi);

    // Raw speaker values 0..4 map in order to these display names and to the same positions in
    // allMagpieSpeakers. Values 5 and -1 yield nothing.
    const std::vector<std::string> names = {"John", "Sofia", "Aria", "Jason", "Leo"};
    for (std::int64_t i = 0; i < 5; ++i) {
        const auto speaker = magpieSpeakerFromRawValue(i);
        ASSERT_TRUE(speaker);
        EXPECT_EQ(toRawValue(*speaker), i);
        EXPECT_EQ(displayName(*speaker), names[static_cast<std::size_t>(i)]);
        EXPECT_EQ(allMagpieSpeakers[static_cast<std::size_t>(i)], *speaker);
    }
    EXPECT_FALSE(magpieSpeakerFromRawValue(5));
    EXPECT_FALSE(magpieSpeakerFromRawValue(-1));
}

TEST(MagpieRecordsTest, DefaultOptionsAndDuration) {
    const MagpieSynthesisOptions o = MagpieSynthesisOptions::defaultOptions();
    EXPECT_FLOAT_EQ(o.temperature, 0.6f);
    EXPECT_EQ(o.topK, 80);
    EXPECT_EQ(o.maxSteps, 500);
    EXPECT_EQ(o.minFrames, 4);
    EXPECT_FLOAT_EQ(o.cfgScale, 1.0f);
    // By default no seed is set.
    EXPECT_FALSE(o.seed);
    EXPECT_TRUE(o.peakNormalize);
    EXPECT_TRUE(o.allowIpaOverride);

    // 44100 samples at 22050 Hz last 2.0 s. A sample rate of 0 gives 0.0 rather than dividing by
    // zero.
    MagpieSynthesisResult result{std::vector<float>(44100), 22050, 3, true, {}};
    EXPECT_DOUBLE_EQ(result.duration(), 2.0);
    result.sampleRate = 0;
    EXPECT_DOUBLE_EQ(result.duration(), 0.0);
}

}  // namespace
}  // namespace sonaveil
