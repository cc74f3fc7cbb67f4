/*
 * Tests the diarizer's record types: DiarizerConfig defaults, TimedSpeakerSegment identity and
 * duration, DiarizerError text, the PipelineTimings totals, percentages and bottleneck, and the
 * JSON round trips of PipelineTimings and ChunkEmbedding. expectKeyErrors is shared by both JSON
 * tests. It decodes every variant with one key missing or mistyped and requires a DecodingError
 * whose message quotes that key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "sonaveil/diarization/online/ChunkEmbedding.hpp"
#include "sonaveil/diarization/online/DiarizationResult.hpp"
#include "sonaveil/diarization/online/DiarizerConfig.hpp"
#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/diarization/online/PipelineTimings.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

// Every key of the object, removed and then mistyped in turn, fails decoding naming that key.
template <typename Decode>
void expectKeyErrors(const std::string& good, Decode decode) {
    const auto object = nlohmann::json::parse(good);
    for (const auto& item : object.items()) {
        // Each key is tried twice, once removed and once with the wrong type.
        for (const bool remove : {true, false}) {
            auto doc = object;
            if (remove) {
                doc.erase(item.key());
            } else {
                doc[item.key()] = "wrong";
                // For a key that already holds a string, "wrong" would not be a type error, so the
                // number 3 is written instead.
                if (item.value().is_string()) doc[item.key()] = 3;
            }
            try {
                decode(doc.dump());
                // Reached only when decoding accepted the broken document.
                ADD_FAILURE() << "decoded with a bad " << item.key();
            } catch (const DecodingError& e) {
                // The key must appear in double quotes in the message.
                EXPECT_NE(std::string(e.what()).find("\"" + item.key() + "\""), std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST(DiarizationRecordsTest, ConfigDefaultsAreSharedAndCopiedOnChange) {
    const DiarizerConfig& shared = DiarizerConfig::defaultConfig();
    EXPECT_EQ(shared.clusteringThreshold, 0.7f);
    EXPECT_EQ(shared.minSpeechDuration, 1.0f);
    EXPECT_EQ(shared.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(shared.minSilenceGap, 0.5f);
    EXPECT_EQ(shared.numClusters, -1);
    EXPECT_EQ(shared.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(shared.debugMode);
    EXPECT_EQ(shared.chunkDuration, 10.0f);
    EXPECT_EQ(shared.chunkOverlap, 0.0f);
    // Changing a copy leaves the shared default at 0.7.
    DiarizerConfig copy = shared;
    copy.clusteringThreshold = 0.2f;
    EXPECT_EQ(copy.clusteringThreshold, 0.2f);
    EXPECT_EQ(DiarizerConfig::defaultConfig().clusteringThreshold, 0.7f);
}

TEST(DiarizationRecordsTest, SegmentsHaveTheirOwnIdsAndSignedDurations) {
    const TimedSpeakerSegment a("1", {0.5f}, 2.5f, 1.0f, 0.9f);
    const TimedSpeakerSegment b("1", {0.5f}, 2.5f, 1.0f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    // Times 2.5 and 1.0 give 1.0 - 2.5, so duration is end minus start with no clamping.
    EXPECT_EQ(a.durationSeconds(), -1.5f);
    const DiarizationResult result{{a, b}, std::nullopt, std::nullopt, PipelineTimings()};
    EXPECT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(DiarizerError::processingFailed("boom").errorDescription(),
              "Processing failed: boom");
}

TEST(DiarizationRecordsTest, TimingTotalsPercentagesAndBottleneck) {
    // The processing total of 21 sums all six stages. The inference total of 12 sums the third,
    // fourth and fifth.
    const PipelineTimings t(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(t.totalInferenceSeconds(), 12.0);
    EXPECT_EQ(t.totalProcessingSeconds(), 21.0);
    const auto percentages = t.stagePercentages();
    EXPECT_EQ(percentages.size(), 6u);
    EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 1.0 / 21.0 * 100.0);
    EXPECT_DOUBLE_EQ(percentages.at("Post Processing"), 6.0 / 21.0 * 100.0);
    // Post Processing holds the largest value, 6.
    EXPECT_EQ(t.bottleneckStage(), "Post Processing");

    struct Case {
        PipelineTimings timings;
        const char* bottleneck;
    };
    // All zeros give the first stage. The tie of 4 in (0, 1, 4, 2, 4, 3) goes to the earlier
    // stage, so only a strictly greater value displaces the current bottleneck.
    const std::vector<Case> cases = {
        {PipelineTimings(), "Model Compilation"},
        {PipelineTimings(0, 1, 4, 2, 4, 3), "Segmentation"},
        // A NaN first stage is never displaced: nothing compares greater than it.
        {PipelineTimings(NAN, 1, 2, 0, 0, 0), "Model Compilation"},
        {PipelineTimings(2, NAN, 1, 0, 0, 0), "Model Compilation"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
    EXPECT_TRUE(PipelineTimings().stagePercentages().empty());
    // Percentages are produced only when the total is positive. A total of 0 or -1 gives an empty
    // map.
    EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(DiarizationRecordsTest, TimingsJsonKeepsStoredTotals) {
    const PipelineTimings t(1, 2, 3, 4, 5, 6.5);
    EXPECT_EQ(PipelineTimings::fromJson(t.toJson()), t);
    auto doc = nlohmann::json::parse(t.toJson());
    // Eight keys: the six stages plus the two stored totals.
    EXPECT_EQ(doc.size(), 8u);
    doc["totalProcessingSeconds"] = 99.0;
    doc["totalInferenceSeconds"] = 1.0;
    const auto decoded = PipelineTimings::fromJson(doc.dump());
    // fromJson keeps the stored totals, 99 and 1, instead of recomputing them from the stages.
    EXPECT_EQ(decoded.totalProcessingSeconds(), 99.0);
    EXPECT_EQ(decoded.totalInferenceSeconds(), 1.0);
    // The totals are required keys like the stages.
    expectKeyErrors(t.toJson(), [](const std::string& s) { PipelineTimings::fromJson(s); });
}

TEST(DiarizationRecordsTest, ChunkEmbeddingJsonRoundTrip) {
    ChunkEmbedding e{"S2", 4, 1, 12.5, 22.5, {0.1f, -0.25f, 3.0f}, {0.125, -7.0}};
    const std::string text = e.toJson();
    EXPECT_EQ(ChunkEmbedding::fromJson(text), e);
    const auto doc = nlohmann::json::parse(text);
    // A float widened to double would print as 0.10000000149011612.
    EXPECT_EQ(doc["embedding256"][0].dump(), "0.1");  // shortest single-precision digits
    expectKeyErrors(text, [](const std::string& s) { ChunkEmbedding::fromJson(s); });
}

}  // namespace
}  // namespace sonaveil
