/*
 * Holds the six per-stage durations of a diarization run and the two totals derived from them, and
 * reports percentages, the slowest stage and a JSON form. Stages are indexed in one fixed order
 * shared by stageNames, jsonKeys and stages(), so the three must change together.
 */
#include "sonaveil/diarization/online/PipelineTimings.hpp"

#include <array>
#include <utility>

#include "foundation/JsonFields.hpp"

namespace sonaveil {
namespace {

constexpr std::array<const char*, 6> stageNames = {
    "Model Compilation",    "Audio Loading",      "Segmentation",
    "Embedding Extraction", "Speaker Clustering", "Post Processing",
};

// The stored keys: the six stages in stage order, then the two totals.
constexpr std::array<const char*, 8> jsonKeys = {
    "modelCompilationSeconds",    "audioLoadingSeconds",      "segmentationSeconds",
    "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
    "totalInferenceSeconds",      "totalProcessingSeconds",
};

}  // namespace

// Inference is segmentation plus embedding plus clustering; processing adds compilation, loading
// and post-processing. Example: stages 1, 0, 2, 3, 0.5 and 0.5 give inference 5.5 and processing
// 7.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_((segmentationSeconds + embeddingExtractionSeconds) +
                             speakerClusteringSeconds),
      totalProcessingSeconds_(
          ((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) +
            embeddingExtractionSeconds) +
           speakerClusteringSeconds) +
          postProcessingSeconds) {}

std::array<double, 6> PipelineTimings::stages() const {
    return {
        modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
        embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_,
    };
}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Returns an empty map when the total is zero, negative or NaN, which avoids dividing by zero.
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    const auto stages = this->stages();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        // Keyed by display name. With the example totals, segmentation is 2 / 7 * 100, about 28.6.
        percentages[stageNames[i]] = stages[i] / totalProcessingSeconds_ * 100.0;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto stages = this->stages();
    std::size_t best = 0;
    // Strictly greater wins, so the first of equal maxima is returned, and all-zero timings name
    // Model Compilation.
    for (std::size_t i = 1; i < stages.size(); ++i) {
        if (stages[i] > stages[best]) best = i;
    }
    return stageNames[best];
}

std::string PipelineTimings::toJson() const {
    const auto stages = this->stages();
    json::Json j = json::Json::object();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        j[jsonKeys[i]] = json::doubleJson(stages[i], jsonKeys[i]);
    }
    // Totals are written as stored, not recomputed.
    j[jsonKeys[6]] = json::doubleJson(totalInferenceSeconds_, jsonKeys[6]);
    j[jsonKeys[7]] = json::doubleJson(totalProcessingSeconds_, jsonKeys[7]);
    return json::dump(j);
}

PipelineTimings PipelineTimings::fromJson(std::string_view text) {
    const json::Json j = json::parse(text);
    json::requireObject(j, "PipelineTimings");
    std::array<double, 8> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = json::readDouble(j, jsonKeys[i]);
    PipelineTimings t(values[0], values[1], values[2], values[3], values[4], values[5]);
    // The stored totals overwrite the ones the constructor computed, so a round trip keeps them
    // even if they differ from the stage sums.
    t.totalInferenceSeconds_ = values[6];
    t.totalProcessingSeconds_ = values[7];
    return t;
}

}  // namespace sonaveil
