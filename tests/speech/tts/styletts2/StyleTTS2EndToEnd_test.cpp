// The StyleTTS2 engine from a loopback hub into an empty cache: an English sentence spoken
// against a stereo 44.1 kHz reference file; the synthetic stages make the samples spell the
// sentence's token ids, 300 samples per frame of their durations, less the final cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonaveil/tts/styletts2/StyleTTS2Manager.hpp"
#include "tts/styletts2/StyleTTS2ManagerFixture.hpp"

namespace sonaveil::styletts2test {
namespace {

class StyleTTS2EndToEndTest : public StyleTTS2ManagerFixture {};

TEST_F(StyleTTS2EndToEndTest, SpeaksASentenceInTheVoiceOfAStereoRecording) {
    EXPECT_FALSE(fs::exists(home().cache() / "Models"));
    const auto manager = StyleTTS2Manager::create(std::nullopt, platform::ml::ComputeUnits::cpuOnly,
                                                  {syntheticLoader(syntheticStages(script_, recorder_)), &g2p_});
    const fs::path voice = reference("voice.wav", 44100, 2, 44100);

    const auto samples = manager->synthesize("Hello, cat!", voice, 42);
    // "Hello" from the lexicon (its O widened), "cat" from the G2P model, punctuation as is.
    const std::vector<std::int32_t> ids = {0, 50, 83, 54, 57, 135, 16, 3, 16, 53, 72, 62, 16, 5};
    EXPECT_EQ(StyleTTS2TextCleaner::encode("h\u0259lo\u028A , k\u00E6t !", true), ids);
    EXPECT_EQ(samples, spelledSamples(ids));
    // The reference became 24 kHz mono: one second is 80 + 1 frames.
    EXPECT_EQ(recorder_->last("ref_encoder").at("mel").shape(), (Shape{1, 1, 80, 81}));
}

}  // namespace
}  // namespace sonaveil::styletts2test
