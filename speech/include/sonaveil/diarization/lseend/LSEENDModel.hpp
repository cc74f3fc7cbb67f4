#pragma once
// A loaded LS-EEND model with its configuration. Predictions are serialised by the model's
// own mutex; one model may serve several inputs in turn.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/diarization/lseend/LSEENDInput.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"

namespace sonaveil {

class LSEENDModel {
  public:
    // Loads a compiled model folder and its configuration.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);
    // A model already loaded (or built in memory); its configuration is read the same way.
    explicit LSEENDModel(std::shared_ptr<platform::ml::Model> model);

    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // The model of a variant and step size below the models folder (the default one when none
    // is given), downloaded first when it is not there. The progress handler is not called.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // One step: runs the model, which advances the input's state in place, and returns the
    // probabilities of the frames after the warm-up, maxSpeakers values per frame.
    std::vector<float> predict(LSEENDInput& input) const;

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const platform::ml::Model& model() const noexcept { return *model_; }

  private:
    static LSEENDMetadata readMetadata(const platform::ml::Model& model);

    std::shared_ptr<platform::ml::Model> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonaveil
