#pragma once
// The two models of the online diarizer (speaker segmentation and speaker embedding), loaded
// from paths the caller has or from the model hub with one cache recovery. Lines go to a logger
// of category "DiarizerModels" made per call.
#include <filesystem>
#include <memory>
#include <optional>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"

namespace sonaveil {

struct DiarizerModels {
    std::shared_ptr<platform::ml::Model> segmentationModel;
    std::shared_ptr<platform::ml::Model> embeddingModel;
    // Seconds spent obtaining both models.
    double compilationDuration = 0.0;

    static const ModelNames::NameSet& requiredModelNames();

    // Low-precision GPU accumulation; CPU and neural engine when "CI" is in the environment,
    // else all compute units.
    static platform::ml::ModelConfiguration defaultConfiguration();
    // The repository folder ("speaker-diarization") under the package's models folder.
    static std::filesystem::path defaultModelsDirectory();

    static DiarizerModels load(
        const std::filesystem::path& localSegmentationModel,
        const std::filesystem::path& localEmbeddingModel,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

    // Fetch when needed, then load. A directory named "speaker-diarization" is the repository
    // folder itself; any other directory receives that folder inside it. Nothing outside the
    // directory is written or removed. The three behave alike.
    static DiarizerModels download(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(
        const std::optional<std::filesystem::path>& directory,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
};

}  // namespace sonaveil
