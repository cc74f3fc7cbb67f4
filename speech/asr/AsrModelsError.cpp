/*
 * Builds AsrModelsError values. Each factory joins a fixed prefix with the detail to form the
 * what() message, and keeps the kind, the raw detail and an optional path so callers can branch
 * without parsing text.
 */
#include "sonaveil/asr/AsrModelsError.hpp"

#include <utility>

namespace sonaveil {

// The runtime_error message is the full description. The detail and location are stored apart from
// it.
AsrModelsError::AsrModelsError(Kind kind, const std::string& description, std::string detail,
                               std::filesystem::path location)
    : std::runtime_error(description),
      kind_(kind),
      detail_(std::move(detail)),
      location_(std::move(location)) {}

// Here the stored detail is the file name and the location is the searched path. The other
// factories leave the location empty.
AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::filesystem::path location) {
    const std::string description =
        "ASR model '" + fileName + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, description, std::move(fileName),
                          std::move(location));
}

AsrModelsError AsrModelsError::downloadFailed(std::string detail) {
    const std::string description = "Failed to download ASR models: " + detail;
    return AsrModelsError(Kind::downloadFailed, description, std::move(detail), {});
}

AsrModelsError AsrModelsError::loadingFailed(std::string detail) {
    const std::string description = "Failed to load ASR models: " + detail;
    return AsrModelsError(Kind::loadingFailed, description, std::move(detail), {});
}

// The message also advises deleting and re-downloading the models, which no other factory adds.
AsrModelsError AsrModelsError::modelCompilationFailed(std::string detail) {
    const std::string description =
        "Failed to compile ASR models: " + detail + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Kind::modelCompilationFailed, description, std::move(detail), {});
}

}  // namespace sonaveil
