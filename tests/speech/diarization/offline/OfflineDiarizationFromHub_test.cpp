/*
 * Diarizes end to end through OfflineDiarizerManager, using a tone model set published to a
 * loopback hub. prepareModels fills an initially empty cache and prewarms the models. process must
 * then find two speakers matching the planted tone turns, both from raw samples and from a WAV
 * file. Request counts on the fake server show which files were downloaded and how often. A second
 * test truncates a cached weight file and expects it to be fetched again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// The repository name under which the fake repo is published and under which fetch counts are
// keyed.
const std::string kToneRepo = "Veltrion/speaker-diarization-coreml";

struct PlantedTurn {
    // The value handed to testing::ToneStretch; gaps use 0.0.
    double tone;
    double start;
    double end;
};

// Turns that start and end inside frames of a tenth of a second, and a pause.
const std::vector<PlantedTurn> kPlanted = {{testing::toneA, 0.0, 4.53},
                                           {testing::toneB, 4.53, 9.87},
                                           {testing::toneA, 11.0, 16.26},
                                           {testing::toneB, 16.26, 22.0}};

// The planted turns at full scale, as a WAV file holds them (it is written peak-normalised).
std::vector<float> plantedSamples() {
    // The samples are built as a sequence of stretches. A 0.0 stretch is inserted wherever a turn
    // starts after the previous one ends, which here is the pause from 9.87 to 11.0.
    std::vector<testing::ToneStretch> stretches;
    double at = 0.0;
    for (const auto& turn : kPlanted) {
        if (turn.start > at) stretches.push_back({turn.start - at, 0.0});
        stretches.push_back({turn.end - turn.start, turn.tone});
        at = turn.end;
    }
    std::vector<float> samples = testing::tones(stretches);
    // Doubling brings the samples to the scale the peak-normalised WAV file holds, so the samples
    // path and the file path see matching audio.
    for (float& sample : samples) sample *= 2.0f;
    return samples;
}

// One speaker per tone, each turn's boundaries within a frame of the planted ones.
void expectPlantedTurns(const DiarizationResult& result) {
    const double frame = 0.1;
    // One segment per planted turn, so the pause must split the two tone B turns and same-tone
    // turns must not merge across it.
    ASSERT_EQ(result.segments.size(), kPlanted.size());
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    std::map<double, std::string> speakerOfTone;
    for (std::size_t i = 0; i < kPlanted.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = result.segments[i];
        // The first turn of each tone fixes that tone's speaker id; every later turn of the same
        // tone must repeat it.
        speakerOfTone.try_emplace(kPlanted[i].tone, segment.speakerId());
        EXPECT_EQ(segment.speakerId(), speakerOfTone[kPlanted[i].tone]);
        EXPECT_NEAR(segment.startTimeSeconds(), kPlanted[i].start, frame);
        EXPECT_NEAR(segment.endTimeSeconds(), kPlanted[i].end, frame);
    }
    EXPECT_EQ(speakerOfTone.size(), 2u);
    EXPECT_NE(speakerOfTone[testing::toneA], speakerOfTone[testing::toneB]);
}

// The tone model set, served by the loopback hub; the cache under models() starts empty.
class OfflineDiarizationFromHub : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        testing::writeToneModelSet(staging_.path());
        // The model set is written into the staging folder and then published as the repository's
        // contents on the fixture's server.
        hubtest::FakeRepo(kToneRepo).contents(staging_.path()).publish(server());
    }
    std::size_t fetches(const std::string& file) const {
        return server_->requestCount(hubtest::FakeRepo::fileKey(kToneRepo, file));
    }

    testsupport::TempDir staging_;
};

TEST_F(OfflineDiarizationFromHub, TwoAlternatingTonesFromSamplesAndFromAWavFile) {
    const std::vector<float> samples = plantedSamples();
    // 22 s at 16000 samples per second.
    ASSERT_EQ(samples.size(), 22u * 16000u);

    // Nothing is cached before prepareModels, so any model file it uses must come from the hub.
    ASSERT_FALSE(fs::exists(models()));
    OfflineDiarizerManager manager;
    manager.prepareModels(models());
    // One request shows the file was downloaded exactly once during preparation.
    EXPECT_EQ(fetches("Segmentation.mlmodelc/coremldata.bin"), 1u);
    // The warm-up ran on the downloaded models instead of being skipped.
    EXPECT_THAT(log().messages("OfflineDiarizer"),
                Contains(MatchesRegex(R"(Segmentation model prewarmed in [0-9]+\.[0-9]{3}s)")));
    EXPECT_THAT(log().messages("OfflineDiarizer"),
                Contains(MatchesRegex(R"(Embedding stack prewarmed in [0-9]+\.[0-9]{3}s)")));

    testsupport::TempDir folder;
    const fs::path wav = folder.path() / "tones.wav";
    // The WAV is encoded at the same 16000 Hz as the samples.
    const auto bytes = AudioWAV::data(samples, 16000);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const DiarizationResult fromSamples = manager.process(samples);
    const DiarizationResult fromFile = manager.process(wav);
    // Still one request after both process calls, so processing reuses the cached models.
    EXPECT_EQ(fetches("Segmentation.mlmodelc/coremldata.bin"), 1u);
    {
        SCOPED_TRACE("samples");
        expectPlantedTurns(fromSamples);
    }
    {
        SCOPED_TRACE("file");
        expectPlantedTurns(fromFile);
    }
    ASSERT_EQ(fromFile.segments.size(), fromSamples.segments.size());
    // The two input paths must agree segment by segment, in speaker and in times.
    for (std::size_t i = 0; i < fromSamples.segments.size(); ++i) {
        EXPECT_EQ(fromFile.segments[i].speakerId(), fromSamples.segments[i].speakerId());
        EXPECT_FLOAT_EQ(fromFile.segments[i].startTimeSeconds(),
                        fromSamples.segments[i].startTimeSeconds());
        EXPECT_FLOAT_EQ(fromFile.segments[i].endTimeSeconds(),
                        fromSamples.segments[i].endTimeSeconds());
    }
}

// A weight file cut short in the cache is fetched once more, and the set diarizes as before.
TEST_F(OfflineDiarizationFromHub, ATruncatedWeightFileInTheCacheIsFetchedOnceMore) {
    const std::string weights = "Embedding.mlmodelc/weights/weight.bin";
    // A first manager fills the cache; its single fetch is the baseline.
    OfflineDiarizerManager().prepareModels(models());
    ASSERT_EQ(fetches(weights), 1u);
    // Cutting the cached file to 100 bytes leaves it present but incomplete.
    fs::resize_file(models() / "speaker-diarization" / weights, 100);

    OfflineDiarizerManager manager;
    manager.prepareModels(models());
    // The second manager detects the short file and downloads it again, which makes two requests.
    EXPECT_EQ(fetches(weights), 2u);
    expectPlantedTurns(manager.process(plantedSamples()));
}

}  // namespace offlinediarizationfromhub_test
}  // namespace sonaveil
