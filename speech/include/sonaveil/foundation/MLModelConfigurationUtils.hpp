#pragma once
#include <filesystem>
#include <optional>

#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

struct MLModelConfigurationUtils {
    // The given compute units, with low-precision accumulation on the GPU allowed.
    static platform::ml::ModelConfiguration defaultConfiguration(
        platform::ml::ComputeUnits computeUnits);

    // "Sonaveil/Models" under the user's data folder, followed by the repository's folder name
    // when one is given. Nothing is created. Throws std::runtime_error when the user's data
    // folder cannot be determined.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
};

}  // namespace sonaveil
