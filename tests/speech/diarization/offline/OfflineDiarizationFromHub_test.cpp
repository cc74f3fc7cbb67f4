#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "TempDir.hpp"
#include "diarization/offline/ToneModelSet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerManager.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"

namespace sonaveil {
namespace offlinediarizationfromhub_test {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::MatchesRegex;

const std::string kToneRepo = "Veltrion/speaker-diarization-coreml";

// The tone model set, served by the loopback hub; the cache under models() starts empty.
class OfflineDiarizationFromHub : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        testing::writeToneModelSet(staging_.path());
        hubtest::FakeRepo(kToneRepo).contents(staging_.path()).publish(server());
    }
    std::size_t segmentationFetches() const {
        return server_->requestCount(
            hubtest::FakeRepo::fileKey(kToneRepo, "Segmentation.mlmodelc/coremldata.bin"));
    }

    testsupport::TempDir staging_;
};

struct PlantedTurn {
    double tone;
    double start;
    double end;
};

TEST_F(OfflineDiarizationFromHub, TwoAlternatingTonesFromSamplesAndFromAWavFile) {
    using testing::toneA;
    using testing::toneB;
    // Turns that start and end inside frames of a tenth of a second, and a pause.
    const std::vector<PlantedTurn> planted = {
        {toneA, 0.0, 4.53}, {toneB, 4.53, 9.87}, {toneA, 11.0, 16.26}, {toneB, 16.26, 22.0}};
    std::vector<testing::ToneStretch> stretches;
    double at = 0.0;
    for (const auto& turn : planted) {
        if (turn.start > at) stretches.push_back({turn.start - at, 0.0});
        stretches.push_back({turn.end - turn.start, turn.tone});
        at = turn.end;
    }
    // At full scale, as the WAV file below holds them (it is written peak-normalised).
    std::vector<float> samples = testing::tones(stretches);
    for (float& sample : samples) sample *= 2.0f;
    ASSERT_EQ(samples.size(), 22u * 16000u);

    ASSERT_FALSE(fs::exists(models()));
    OfflineDiarizerManager manager;
    manager.prepareModels(models());
    EXPECT_EQ(segmentationFetches(), 1u);
    // The warm-up ran on the downloaded models instead of being skipped.
    EXPECT_THAT(log().messages("OfflineDiarizer"),
                Contains(MatchesRegex(R"(Segmentation model prewarmed in [0-9]+\.[0-9]{3}s)")));
    EXPECT_THAT(log().messages("OfflineDiarizer"),
                Contains(MatchesRegex(R"(Embedding stack prewarmed in [0-9]+\.[0-9]{3}s)")));

    testsupport::TempDir folder;
    const fs::path wav = folder.path() / "tones.wav";
    const auto bytes = AudioWAV::data(samples, 16000);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const DiarizationResult fromSamples = manager.process(samples);
    const DiarizationResult fromFile = manager.process(wav);
    EXPECT_EQ(segmentationFetches(), 1u);

    const double frame = 0.1;
    for (const auto* result : {&fromSamples, &fromFile}) {
        SCOPED_TRACE(result == &fromSamples ? "samples" : "file");
        ASSERT_EQ(result->segments.size(), planted.size());
        ASSERT_TRUE(result->speakerDatabase);
        EXPECT_EQ(result->speakerDatabase->size(), 2u);
        std::map<double, std::string> speakerOfTone;
        for (std::size_t i = 0; i < planted.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& segment = result->segments[i];
            speakerOfTone.try_emplace(planted[i].tone, segment.speakerId());
            EXPECT_EQ(segment.speakerId(), speakerOfTone[planted[i].tone]);
            EXPECT_NEAR(segment.startTimeSeconds(), planted[i].start, frame);
            EXPECT_NEAR(segment.endTimeSeconds(), planted[i].end, frame);
        }
        EXPECT_EQ(speakerOfTone.size(), 2u);
        EXPECT_NE(speakerOfTone[toneA], speakerOfTone[toneB]);
    }
    ASSERT_EQ(fromFile.segments.size(), fromSamples.segments.size());
    for (std::size_t i = 0; i < fromSamples.segments.size(); ++i) {
        EXPECT_EQ(fromFile.segments[i].speakerId(), fromSamples.segments[i].speakerId());
        EXPECT_FLOAT_EQ(fromFile.segments[i].startTimeSeconds(),
                        fromSamples.segments[i].startTimeSeconds());
        EXPECT_FLOAT_EQ(fromFile.segments[i].endTimeSeconds(),
                        fromSamples.segments[i].endTimeSeconds());
    }
}

}  // namespace offlinediarizationfromhub_test
}  // namespace sonaveil
