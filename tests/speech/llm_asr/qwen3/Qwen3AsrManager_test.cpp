/*
 * Drives Qwen3AsrManager end to end against synthetic in-process models whose encoder and decoder
 * record what they receive. Audio becomes mel frames at 160 samples each, frames are encoded in
 * chunks of at most 100, and the resulting audio tokens sit inside a fixed 15-id prompt, with 8 or
 * 9 language tokens added when a language is recognised. The tests pin how chunking sizes the
 * prompt, how the third transcribe argument bounds prompt plus generated tokens, the order of the
 * input checks, and the error text for undersized model outputs.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"

namespace sonaveil {
namespace {

namespace ml = platform::ml;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Language = Qwen3AsrConfig::Language;

using test::noise;

// Each test gets a fresh temporary folder and fresh decoder and encoder logs, which are shared
// with the synthetic models so the test can read the prompts and frame counts the manager
// produced.
class Qwen3AsrManagerTest : public ::testing::Test {
  protected:
    // The recording log is process-wide, so it is emptied before each test to keep earlier
    // messages from satisfying Contains checks.
    void SetUp() override { hubtest::RecordingLog::shared()->clear(); }
    // The script decides what the synthetic decoder emits; with wordsPerChunk each encoder chunk
    // yields one word, "half" for a 50-frame chunk.
    Qwen3AsrModels models(test::DecoderScript script = test::wordsPerChunk()) {
        return test::inProcessModels(dir_.path(), decoderLog_, std::move(script), encoderLog_);
    }
    // Passes 64 as the cache capacity, which fits every short-audio prompt here; the largest, 2.5
    // s without a language, is 15 + 33 = 48 ids.
    std::string transcribe(Qwen3AsrManager& manager, std::size_t samples,
                           std::optional<std::string> language = std::nullopt) {
        return manager.transcribe(noise(samples), language, 64);
    }
    // The decoder log appends one entry per transcription, so back() is the prompt of the most
    // recent call.
    const test::PromptSeen& lastPrompt() { return decoderLog_->prompts.back(); }

    test::TempDir dir_;
    std::shared_ptr<test::Qwen3DecoderLog> decoderLog_ = std::make_shared<test::Qwen3DecoderLog>();
    std::shared_ptr<test::Qwen3EncoderLog> encoderLog_ = std::make_shared<test::Qwen3EncoderLog>();
};

// Returns the message of any std::exception the body throws, or "no error" so that an unexpected
// success fails the string comparison readably.
template <class Body>
std::string errorText(Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(Qwen3AsrManagerTest, AudioIsEncodedInOneSecondChunks) {
    Qwen3AsrManager manager;
    manager.setModels(models());
    // 8000 samples give 50 frames and 7 tokens, 40000 give 250 frames split 100/100/50 and 13 + 13
    // + 7 = 33 tokens, and 16080 give 100 frames because the 80 leftover samples make no frame.
    const struct {
        std::size_t samples;
        std::vector<int> frames;
        std::vector<int> chunks;
        const char* text;
    } cases[] = {
        {8000, {50}, {7}, "half"},
        {40000, {100, 100, 50}, {13, 13, 7}, "alpha bravo half"},
        {16080, {100}, {13}, "alpha"},
    };
    for (const auto& c : cases) {
        // framesPerCall accumulates across transcriptions, so it is cleared to hold only this
        // case's encoder calls.
        encoderLog_->framesPerCall.clear();
        EXPECT_EQ(transcribe(manager, c.samples), c.text);
        EXPECT_THAT(encoderLog_->framesPerCall, ElementsAreArray(c.frames)) << c.samples;
        EXPECT_THAT(lastPrompt().chunkSizes, ElementsAreArray(c.chunks)) << c.samples;
        int tokens = 0;
        for (int n : c.chunks) tokens += n;
        // Without a language the prompt is 15 template ids plus the audio tokens, e.g. 15 + 7 = 22
        // for 8000 samples.
        EXPECT_EQ(lastPrompt().ids.size(), 15u + static_cast<std::size_t>(tokens));
    }
    // The whole prompt for 0.5 s without a language.
    std::vector<std::int64_t> expected = {151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
    // The seven audio positions of a 50-frame chunk are recorded as -1, between the fixed ids that
    // open and close the audio span.
    expected.insert(expected.end(), 7, -1);
    expected.insert(expected.end(), {151670, 151645, 198, 151644, 77091, 198});
    transcribe(manager, 8000);
    EXPECT_EQ(lastPrompt().ids, expected);

    // Half-precision encoder outputs read the same.
    auto half = models();
    // Only the encoder changes, to one emitting float16; the unchanged text shows the manager
    // reads both element types.
    half.audioEncoder = test::makeQwen3Encoder(ml::MultiArrayDataType::float16);
    manager.setModels(half);
    EXPECT_EQ(transcribe(manager, 40000), "alpha bravo half");
}

TEST_F(Qwen3AsrManagerTest, LanguagesEnterTheSystemTurn) {
    Qwen3AsrManager manager;
    manager.setModels(models());
    // The eight English tokens are expected right after the first three ids of the prompt, inside
    // the system turn.
    const auto& english = Qwen3AsrConfig::languagePromptTokens(Language::english);
    for (const char* name : {"en", "English"}) {
        EXPECT_EQ(transcribe(manager, 8000, name), "half");
        ASSERT_EQ(lastPrompt().ids.size(), 23u + 7u);
        EXPECT_TRUE(std::equal(english.begin(), english.end(), lastPrompt().ids.begin() + 3));
        // Index 11 = 3 + 8 is the first id after the language tokens, the same id found at index 3
        // of the prompt without a language.
        EXPECT_EQ(lastPrompt().ids[11], 151645);
    }
    // The Language overload skips text lookup; Cantonese's nine tokens make the prompt 24 ids plus
    // 7 audio tokens.
    manager.transcribe(noise(8000), std::optional<Language>(Language::cantonese), 8);
    EXPECT_EQ(lastPrompt().ids.size(), 24u + 7u);
    // Index 8 = 3 + 5 holds Cantonese's sixth language token.
    EXPECT_EQ(lastPrompt().ids[8], 56782);

    // An unrecognised name is not an error: the prompt falls back to the 15-id form and a log
    // message names the language.
    EXPECT_EQ(transcribe(manager, 8000, "Klingon"), "half");
    EXPECT_EQ(lastPrompt().ids.size(), 15u + 7u);
    EXPECT_THAT(hubtest::RecordingLog::shared()->messages("Qwen3AsrManager"),
                Contains("Unknown language 'Klingon', using automatic detection"));
}

TEST_F(Qwen3AsrManagerTest, ShortAudioIsRefusedBeforeTheModelsAreAskedFor) {
    Qwen3AsrManager manager;
    // A fresh manager has no models and none of the calls below loads them, so isLoaded is still
    // false at the end.
    EXPECT_FALSE(manager.isLoaded());
    // The length check runs before the models check: 159 samples, one short of a 160-sample frame,
    // fail on length, while 160 pass it and then fail for lack of models.
    EXPECT_EQ(errorText([&] { transcribe(manager, 159); }),
              "Generation failed: Audio too short to extract mel spectrogram");
    EXPECT_EQ(errorText([&] { transcribe(manager, 160); }), "Generation failed: Models not loaded");
    // A mel matrix, even an empty one, hits the models check first; its shape is only checked once
    // models are set, as the ragged cases below show.
    EXPECT_EQ(errorText([&] { manager.transcribe(std::vector<std::vector<float>>{}, "en"); }),
              "Generation failed: Models not loaded");
    EXPECT_FALSE(manager.isLoaded());
}

TEST_F(Qwen3AsrManagerTest, AFailedLoadKeepsTheModelsInUse) {
    Qwen3AsrManager manager;
    manager.setModels(models());
    // The failed load throws Qwen3AsrError and leaves the models set above in place, so the next
    // transcription still succeeds.
    EXPECT_THROW(manager.loadModels(dir_.path() / "missing"), Qwen3AsrError);
    EXPECT_EQ(transcribe(manager, 16000), "alpha");

    // A folder that loads replaces them (its networks are placeholders that cannot transcribe).
    const auto folder = dir_.path() / "disk";
    test::writeCompiledModel(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    test::writeCompiledModel(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    test::writeSparseEmbeddingTable(folder / "qwen3_asr_embeddings.bin", {});
    hubtest::writeFile(folder / "vocab.json", test::vocabularyJson());
    // A folder that loads swaps in its networks even though they cannot transcribe, which is why
    // the following call throws.
    manager.loadModels(folder, ml::ComputeUnits::cpuOnly);
    EXPECT_THAT(hubtest::RecordingLog::shared()->messages("Qwen3AsrManager"),
                Contains("Qwen3-ASR models (2-model pipeline) loaded successfully"));
    EXPECT_THROW(transcribe(manager, 16000), std::exception);
}

TEST_F(Qwen3AsrManagerTest, TheCacheBoundsPromptAndGeneratedTokens) {
    Qwen3AsrManager manager;
    // The decoder keeps producing the same word, so only the cache capacity stops generation.
    manager.setModels(models(test::repeat(300)));
    // 30 s: 390 audio tokens, a prompt of 405 and room for 107 tokens.
    const std::string text = manager.transcribe(noise(480000), std::optional<std::string>(), 512);
    // 480000 samples are 3000 frames, 30 chunks of 13 tokens = 390, plus 15 template ids = 405;
    // with capacity 512 that leaves 512 - 405 = 107 generated tokens.
    EXPECT_EQ(lastPrompt().ids.size(), 405u);
    EXPECT_EQ(decoderLog_->predictions, 107);
    EXPECT_EQ(text.size(), 107u * 6u - 1u);  // "alpha" 107 times, spaced

    // With a language, 3756 frames still leave one position; 3757 leave none.
    const auto mel = [](std::size_t frames) {
        // Builds the 128-row mel matrix directly instead of from audio, so the frame count can be
        // set to the single frame.
        return std::vector<std::vector<float>>(128, std::vector<float>(frames, -1.5f));
    };
    decoderLog_->predictions = 0;
    // 3756 frames are 37 full chunks (481 tokens) plus 56 frames giving 7, so the prompt is 23 +
    // 488 = 511 and one token fits; at 3757 the last chunk gives 8 and a 512-id prompt is refused,
    // since the prompt must be shorter than the capacity.
    EXPECT_EQ(manager.transcribe(mel(3756), "en", 512), "alpha");
    EXPECT_EQ(lastPrompt().ids.size(), 511u);
    EXPECT_EQ(errorText([&] { manager.transcribe(mel(3757), "en", 512); }),
              "Generation failed: Prompt length 512 exceeds cache capacity 512");

    // A ragged matrix is refused before anything reads it (a shorter row would be read past
    // its end; a longer one would be cut without a word).
    for (const std::size_t length : {10, 300}) {
        // Row 5 is made shorter (10) and longer (300) than the other 200-frame rows; both are
        // refused with the same message.
        auto ragged = mel(200);
        ragged[5].resize(length, -1.5f);
        EXPECT_EQ(errorText([&] { manager.transcribe(ragged, "en", 8); }),
                  "Audio encoder failed: mel spectrogram must have 128 rows of equal length");
    }
    // 127 rows of equal length fail the same check as ragged rows.
    EXPECT_EQ(errorText([&] {
                  manager.transcribe(std::vector<std::vector<float>>(127, std::vector<float>(200)),
                                     "en", 8);
              }),
              "Audio encoder failed: mel spectrogram must have 128 rows of equal length");
}

TEST_F(Qwen3AsrManagerTest, ShortModelOutputsAreErrorsNamingTheirSize) {
    Qwen3AsrManager manager;
    auto broken = models();
    // The encoder's output is cut to 5 vectors of 1024, 5120 values, fewer than either chunk
    // needs: 13 vectors for 100 frames, 7 for 50.
    broken.audioEncoder = test::makeQwen3Encoder(ml::MultiArrayDataType::float32, nullptr, 5);
    manager.setModels(broken);
    EXPECT_EQ(errorText([&] { transcribe(manager, 16000); }),
              "Audio encoder failed: audio_features holds 5120 values, expected at least 13 x "
              "1024 = 13312");
    // A short chunk needs fewer vectors, still more than five.
    EXPECT_EQ(errorText([&] { transcribe(manager, 8000); }),
              "Audio encoder failed: audio_features holds 5120 values, expected at least 7 x "
              "1024 = 7168");

    // This encoder declares only the mel input and its callable returns no features, which reaches
    // the missing-output error instead of the size check.
    ml::ModelDescription d;
    d.inputDescriptions = {
        test::arrayFeature("mel_input", {1, 128, 100}, ml::MultiArrayDataType::float32)};
    broken.audioEncoder = ml::CallableModel::make(
        d, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::Model::Features{}; });
    manager.setModels(broken);
    EXPECT_EQ(errorText([&] { transcribe(manager, 8000); }),
              "Audio encoder failed: No audio_features output");

    broken = models();
    // Logits of 1000 values, below the 151936 the decoder check requires, are refused with their
    // count; the full size with the flag off yields the missing-logits error instead.
    broken.decoderStateful = test::makeQwen3Decoder(test::wordsPerChunk(), nullptr, {1000, true});
    manager.setModels(broken);
    EXPECT_EQ(errorText([&] { transcribe(manager, 8000); }),
              "Decoder failed: logits holds 1000 values, expected at least 151936");
    broken.decoderStateful =
        test::makeQwen3Decoder(test::wordsPerChunk(), nullptr, {151936, false});
    manager.setModels(broken);
    EXPECT_EQ(errorText([&] { transcribe(manager, 8000); }),
              "Decoder failed: Missing logits from stateful decoder");
}

}  // namespace
}  // namespace sonaveil
