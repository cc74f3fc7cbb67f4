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

}  // namespace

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
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    const auto stages = this->stages();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        percentages[stageNames[i]] = stages[i] / totalProcessingSeconds_ * 100.0;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto stages = this->stages();
    std::size_t best = 0;
    for (std::size_t i = 1; i < stages.size(); ++i) {
        if (stages[i] > stages[best]) best = i;
    }
    return stageNames[best];
}

std::string PipelineTimings::toJson() const {
    json::Json j = json::Json::object();
    j["modelCompilationSeconds"] =
        json::doubleJson(modelCompilationSeconds_, "modelCompilationSeconds");
    j["audioLoadingSeconds"] = json::doubleJson(audioLoadingSeconds_, "audioLoadingSeconds");
    j["segmentationSeconds"] = json::doubleJson(segmentationSeconds_, "segmentationSeconds");
    j["embeddingExtractionSeconds"] =
        json::doubleJson(embeddingExtractionSeconds_, "embeddingExtractionSeconds");
    j["speakerClusteringSeconds"] =
        json::doubleJson(speakerClusteringSeconds_, "speakerClusteringSeconds");
    j["postProcessingSeconds"] = json::doubleJson(postProcessingSeconds_, "postProcessingSeconds");
    j["totalInferenceSeconds"] = json::doubleJson(totalInferenceSeconds_, "totalInferenceSeconds");
    j["totalProcessingSeconds"] =
        json::doubleJson(totalProcessingSeconds_, "totalProcessingSeconds");
    return json::dump(j);
}

PipelineTimings PipelineTimings::fromJson(std::string_view text) {
    const json::Json j = json::parse(text);
    json::requireObject(j, "PipelineTimings");
    PipelineTimings t(json::readDouble(j, "modelCompilationSeconds"),
                      json::readDouble(j, "audioLoadingSeconds"),
                      json::readDouble(j, "segmentationSeconds"),
                      json::readDouble(j, "embeddingExtractionSeconds"),
                      json::readDouble(j, "speakerClusteringSeconds"),
                      json::readDouble(j, "postProcessingSeconds"));
    t.totalInferenceSeconds_ = json::readDouble(j, "totalInferenceSeconds");
    t.totalProcessingSeconds_ = json::readDouble(j, "totalProcessingSeconds");
    return t;
}

}  // namespace sonaveil
