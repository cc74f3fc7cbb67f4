/*
 * Finds, fetches when needed, and loads the two diarizer models (segmentation and embedding), and
 * times the process. The download variants and the directory-based load all go through
 * downloadAndLoad. It resolves the default directory and configuration, requests the required
 * model names from the download utilities with cache recovery, and fails with modelDownloadFailed
 * unless both models come back. The path-based load skips all of that and loads the two given
 * files directly. Each result carries the elapsed seconds of its whole fetch and load.
 */
#include "sonaveil/diarization/online/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folder the hub client works in: the parent of a directory that already is the
// repository folder, else the directory itself (the repository folder goes inside it).
std::filesystem::path hubDirectory(const std::filesystem::path& directory) {
    // Example: dir/models/<repository folder>/ normalises with a trailing separator and no
    // filename, so the parent step gives dir/models/<repository folder>. Its filename matches, so
    // dir/models is returned. dir/models itself comes back unchanged.
    std::filesystem::path normal = directory.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    if (normal.filename() == folderName(Repo::diarizer)) return normal.parent_path();
    return normal;
}

DiarizerModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                               const std::optional<platform::ml::ModelConfiguration>& configuration,
                               const DownloadUtils::ProgressHandler& progressHandler) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = Clock::now();
    const std::filesystem::path resolved =
        directory ? *directory : DiarizerModels::defaultModelsDirectory();
    const platform::ml::ModelConfiguration config =
        configuration ? *configuration : DiarizerModels::defaultConfiguration();
    const auto& required = DiarizerModels::requiredModelNames();
    // The name set is copied into a vector in the set's iteration order.
    const std::vector<std::string> names(required.begin(), required.end());

    auto loaded = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::diarizer, names, hubDirectory(resolved), config.computeUnits, std::nullopt,
        progressHandler, {}, logger);

    const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
    // A missing or null model is reported as a download failure whatever the cause.
    if (segmentation == loaded.end() || embedding == loaded.end() || !segmentation->second ||
        !embedding->second) {
        throw DiarizerError::modelDownloadFailed();
    }
    return {segmentation->second, embedding->second, secondsSince(start)};
}

}  // namespace

const ModelNames::NameSet& DiarizerModels::requiredModelNames() {
    // Computed on the first call and shared after that.
    static const ModelNames::NameSet names = ModelNames::Diarizer::requiredModels();
    return names;
}

platform::ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    platform::ml::ModelConfiguration config;
    config.allowLowPrecisionAccumulationOnGPU = true;
    // Setting the CI environment variable to any value, even an empty one, limits compute units to
    // CPU and Neural Engine; otherwise all units are allowed.
    config.computeUnits = std::getenv("CI") != nullptr
                              ? platform::ml::ComputeUnits::cpuAndNeuralEngine
                              : platform::ml::ComputeUnits::all;
    return config;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

DiarizerModels DiarizerModels::load(
    const std::filesystem::path& localSegmentationModel,
    const std::filesystem::path& localEmbeddingModel,
    const std::optional<platform::ml::ModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const platform::ml::ModelConfiguration config =
        configuration ? *configuration : defaultConfiguration();
    // Timing starts after the configuration is resolved and covers both loads.
    const auto start = Clock::now();
    auto segmentation = platform::ml::Model::load(localSegmentationModel, config);
    auto embedding = platform::ml::Model::load(localEmbeddingModel, config);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

DiarizerModels DiarizerModels::download(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // Same path as downloadIfNeeded. Whether anything is fetched is decided inside the
    // cache-recovering loader.
    return downloadAndLoad(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::downloadIfNeeded(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler) {
    return downloadAndLoad(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // Resolving the default directory here matches what downloadAndLoad does itself, so this
    // behaves like download with the same arguments.
    return downloadAndLoad(directory ? *directory : defaultModelsDirectory(), configuration,
                           progressHandler);
}

}  // namespace sonaveil
