/*
 * Builds the default model configuration and the folder where downloaded models are kept.
 */
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

#include <stdexcept>

#include "paths/Paths.hpp"

namespace sonaveil {

platform::ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(
    platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Joins the data home with the fixed Models folder path, plus the repo's folderName when a repo is
// given; throws runtime_error when the data home cannot be found.
std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    const auto data = platform::paths::dataHome();
    if (!data) throw std::runtime_error("The user's data folder cannot be determined");
    std::filesystem::path folder = *data / "Sonaveil" / "Models";
    if (repo) folder /= folderName(*repo);
    return folder;
}

}  // namespace sonaveil
