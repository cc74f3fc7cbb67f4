#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "ml/Model.hpp"

namespace sonaveil {

// How the grapheme-to-phoneme models open a compiled model folder; a caller can put models of
// its own in place of the files.
using G2PModelLoader = std::function<std::shared_ptr<platform::ml::Model>(
    const std::filesystem::path& folder, const platform::ml::ModelConfiguration& configuration)>;

// Loads the folder with the model runtime.
std::shared_ptr<platform::ml::Model> loadG2PModelFolder(
    const std::filesystem::path& folder, const platform::ml::ModelConfiguration& configuration);

}  // namespace sonaveil
