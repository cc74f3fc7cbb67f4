// The Magpie engine fetched from a loopback hub into an empty cache speaks two English
// sentences through MagpieTtsManager, and the samples make a 22050 Hz WAV file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audiofile/AudioFile.hpp"
#include "audiofile/PcmBuffer.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"
#include "sonaveil/tts/magpie/MagpieTtsManager.hpp"
#include "tts/magpie/MagpieEngineSupport.hpp"

namespace sonaveil::magpietest {
namespace {

class MagpieSpeechEndToEndTest : public hubtest::HubFixture {};

TEST_F(MagpieSpeechEndToEndTest, TwoSentencesBecomeTwoChunksOfSpeech) {
    testsupport::TempDir staging;
    writeEngineRepository(staging.path());
    hubtest::FakeRepo("Veltrion/magpie-tts-multilingual-357m-coreml")
        .contents(staging.path())
        .publish(server());

    // The warm-up is the first chunk the decoder sees; then chunk 0 ends on the end-of-speech
    // code at step 5 and chunk 1 at step 7.
    auto script = std::make_shared<EngineScript>();
    int starts = 0;
    script->hidden = [&starts](std::int64_t step) {
        if (step == 0) ++starts;
        const bool eos = (starts == 2 && step == 5) || (starts == 3 && step == 7);
        return std::pair<float, float>{eos ? 1.0f : 0.0f, static_cast<float>(step % 10)};
    };
    MagpieTtsManager manager(models(), platform::ml::ComputeUnits::cpuOnly,
                             {MagpieLanguage::english}, MagpieNanocodecPrecision::fp32,
                             engineLoader(makeEngineModels(script)));
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(models() / "magpie-tts" / "constants" / "constants.json"));

    MagpieSynthesisOptions options;
    options.topK = 1;
    options.seed = 3;
    const auto result = manager.synthesize("Hello world, hello world, hello world now. Don't say hello to the world again today.",
                                           MagpieSpeaker::sofia, MagpieLanguage::english, options);
    ASSERT_EQ(script->encoderRows.size(), 3u);
    EXPECT_EQ(script->encoderRows[0], (std::vector<std::int32_t>{6, 99}));  // the warm-up's "."
    // Dictionary words become phonemes, others are spelled (A is 10), a blank is 1, "." 6;
    // the fixtures have no comma.
    const std::map<std::string, std::vector<std::int32_t>> phonemes = {
        {"hello", {40, 41, 42, 43}}, {"world", {47, 48, 42, 44}}, {"don't", {44, 43, 45, 2, 46}}};
    const auto row = [&](const std::vector<std::string>& words) {
        std::vector<std::int32_t> ids;
        for (const std::string& w : words) {
            if (!ids.empty()) ids.push_back(1);
            if (phonemes.count(w)) {
                ids.insert(ids.end(), phonemes.at(w).begin(), phonemes.at(w).end());
            } else {
                for (const char ch : w) ids.push_back(10 + (ch - 'a'));
            }
        }
        ids.insert(ids.end(), {6, 99});
        return ids;
    };
    EXPECT_EQ(script->encoderRows[1], row({"hello", "world", "hello", "world", "hello", "world", "now"}));
    EXPECT_EQ(script->encoderRows[2],
              row({"don't", "say", "hello", "to", "the", "world", "again", "today"}));
    EXPECT_EQ(result.codeCount, 5 + 7);
    EXPECT_TRUE(result.finishedOnEos);
    ASSERT_EQ(result.samples.size(), 12u * 1024 + 5512);

    testsupport::TempDir out;
    const auto wav = AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    const fs::path file = out.path() / "speech.wav";
    writeBytes(file, std::string(wav.begin(), wav.end()));
    auto audio = platform::audiofile::AudioFile::openForReading(file);
    EXPECT_EQ(audio.processingFormat().sampleRate(), 22050.0);
    EXPECT_EQ(audio.length(), 12 * 1024 + 5512);
}

}  // namespace
}  // namespace sonaveil::magpietest
