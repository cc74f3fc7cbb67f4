#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace sonaveil {

// Seconds spent in each stage of a diarization run.
class PipelineTimings {
  public:
    // The totals are computed from the six stages.
    PipelineTimings(double modelCompilationSeconds = 0, double audioLoadingSeconds = 0,
                    double segmentationSeconds = 0, double embeddingExtractionSeconds = 0,
                    double speakerClusteringSeconds = 0, double postProcessingSeconds = 0);

    double modelCompilationSeconds() const noexcept { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const noexcept { return audioLoadingSeconds_; }
    double segmentationSeconds() const noexcept { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const noexcept { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const noexcept { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const noexcept { return postProcessingSeconds_; }
    double totalInferenceSeconds() const noexcept { return totalInferenceSeconds_; }
    double totalProcessingSeconds() const noexcept { return totalProcessingSeconds_; }

    // Stage name -> percent of the total; empty unless the total is positive.
    std::map<std::string, double> stagePercentages() const;
    // The slowest stage; ties go to the earlier stage.
    std::string bottleneckStage() const;

    // All eight values under their field names; decoding keeps the stored totals.
    std::string toJson() const;
    static PipelineTimings fromJson(std::string_view json);

    bool operator==(const PipelineTimings&) const = default;

  private:
    // The six stage times in stage order.
    std::array<double, 6> stages() const;

    double modelCompilationSeconds_;
    double audioLoadingSeconds_;
    double segmentationSeconds_;
    double embeddingExtractionSeconds_;
    double speakerClusteringSeconds_;
    double postProcessingSeconds_;
    double totalInferenceSeconds_;
    double totalProcessingSeconds_;
};

}  // namespace sonaveil
