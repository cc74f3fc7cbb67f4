#include "sonaveil/llm_asr/qwen3/Qwen3StreamingManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/support/SyntheticParakeet.hpp"
#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace sonaveil {
namespace {

using ::testing::ElementsAre;

// Records every pass and answers "pass N"; fails the passes it is told to.
class RecordingRecogniser : public Qwen3AsrManager {
  public:
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language, int maxNewTokens) override {
        lengths.push_back(samples.size());
        languages.push_back(language.value_or("-"));
        EXPECT_EQ(maxNewTokens, 512);
        if (failNext) {
            failNext = false;
            throw Qwen3AsrError::generationFailed("scripted failure");
        }
        return "pass " + std::to_string(lengths.size());
    }
    std::vector<std::size_t> lengths;
    std::vector<std::string> languages;
    bool failNext = false;
};

std::vector<float> seconds(double s) {
    return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.01f);
}

TEST(Qwen3StreamingManager, PassesRunWhenEnoughAudioHasArrived) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    std::vector<int> passBlocks;
    for (int block = 1; block <= 8; ++block) {
        const auto result = streaming.addAudio(seconds(0.5));
        if (!result) continue;
        passBlocks.push_back(block);
        EXPECT_FALSE(result->isFinal);
        EXPECT_DOUBLE_EQ(result->audioDuration, block * 0.5);
    }
    EXPECT_THAT(passBlocks, ElementsAre(4, 8));
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 64000));
    EXPECT_EQ(streaming.currentTranscript(), "pass 2");
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 4.0);

    // One block of 2 s passes at once; the language goes by its English name.
    auto other = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager single(other);
    single.configure({1.0, 2.0, 30.0, Qwen3AsrConfig::Language::german});
    EXPECT_TRUE(single.addAudio(seconds(2.0)).has_value());
    EXPECT_THAT(other->languages, ElementsAre("German"));
}

TEST(Qwen3StreamingManager, TheBufferIsCutToTheLongestDuration) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    const auto result = streaming.addAudio(seconds(31.0));
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(recogniser->lengths, ElementsAre(480000));
    EXPECT_DOUBLE_EQ(result->audioDuration, 30.0);

    // A buffer that grew without a pass is cut before the last pass too.
    Qwen3StreamingManager rare(recogniser, {1.0, 1000.0, 30.0, std::nullopt});
    rare.addAudio(seconds(40.0));
    const auto final = rare.finish();
    EXPECT_THAT(recogniser->lengths, ElementsAre(480000, 480000));
    EXPECT_DOUBLE_EQ(final.audioDuration, 30.0);
    EXPECT_EQ(final.transcript, "pass 2");
}

TEST(Qwen3StreamingManager, FinishRunsALastPassOnlyForNewAudio) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    streaming.addAudio(seconds(2.0));
    auto final = streaming.finish();
    EXPECT_EQ(final.transcript, "pass 1");
    EXPECT_TRUE(final.isFinal);
    EXPECT_DOUBLE_EQ(final.audioDuration, 2.0);
    EXPECT_EQ(recogniser->lengths.size(), 1u);
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);

    EXPECT_FALSE(streaming.addAudio(seconds(0.5)).has_value());
    final = streaming.finish();
    EXPECT_EQ(final.transcript, "");
    EXPECT_EQ(recogniser->lengths.size(), 1u);

    streaming.addAudio(seconds(2.0));
    streaming.addAudio(seconds(1.0));
    EXPECT_EQ(streaming.finish().transcript, "pass 3");
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 32000, 48000));
}

TEST(Qwen3StreamingManager, AFailedPassKeepsTheAudioForTheNextCall) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    recogniser->failNext = true;
    EXPECT_THROW(streaming.addAudio(seconds(2.0)), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.0);
    const auto result = streaming.addAudio(seconds(0.5));
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 40000));

    recogniser->failNext = true;
    streaming.addAudio(seconds(0.5));
    EXPECT_THROW(streaming.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 3.0);

    EXPECT_THROW(streaming.configure({-1.0, 2.0, 30.0, std::nullopt}), std::invalid_argument);
    EXPECT_THROW(streaming.configure({1.0, 2.0, std::nan(""), std::nullopt}),
                 std::invalid_argument);
}

// The whole path: 3 s in half-second blocks through the synthetic models.
TEST(Qwen3StreamingEndToEnd, BlocksBecomeTheScriptedTranscript) {
    test::TempDir dir;
    auto recogniser = std::make_shared<Qwen3AsrManager>();
    recogniser->setModels(test::inProcessModels(dir.path()));
    Qwen3StreamingManager streaming(recogniser);
    std::vector<std::string> updates;
    const std::vector<float> audio = test::noise(48000, 3);
    for (std::size_t start = 0; start < audio.size(); start += 8000) {
        const auto result = streaming.addAudio(std::span(audio).subspan(start, 8000));
        if (result) updates.push_back(result->transcript);
    }
    EXPECT_THAT(updates, ElementsAre("alpha bravo"));
    const auto final = streaming.finish();
    EXPECT_TRUE(final.isFinal);
    EXPECT_EQ(final.transcript, "alpha bravo charlie");
    EXPECT_DOUBLE_EQ(final.audioDuration, 3.0);

    // 40 s without a pass would not fit the decoder's cache: the last pass is cut to 30 s.
    Qwen3StreamingManager rare(recogniser, {1.0, 1000.0, 30.0, std::nullopt});
    rare.addAudio(std::vector<float>(640000, 0.05f));
    EXPECT_DOUBLE_EQ(rare.finish().audioDuration, 30.0);
}

}  // namespace
}  // namespace sonaveil
