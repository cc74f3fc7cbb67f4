// Loading compiled models from a repository's cache folder, with one cache recovery.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "foundation/HubFiles.hpp"
#include "ml/MLError.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/FileError.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/SystemInfo.hpp"
#include "sonaveil/foundation/SystemInfoReporter.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil {

namespace {

std::string formatMilliseconds(double ms) {
    return detail::fixed(ms, 2);
}

}  // namespace

// Makes sure every needed model folder exists under directory/folderName(repo), downloading only
// when one is missing, then loads each entry of modelNames in order. Progress runs over two
// halves: up to 0.5 for the download stage and from 0.5 to 1.0 for loading.
DownloadUtils::LoadedModels DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
    platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfoReporter::shared().logOnce(hub::logger());
    platform::paths::createPrivateDirectories(directory);
    const std::string folder = folderName(repo);
    const std::filesystem::path repoFolder = directory / folder;

    // The needed set is the repo's required names plus every requested name; only the requested
    // names that are not already required go to downloadRepo as extras, since downloadRepo adds
    // the required names itself.
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet extra;
    for (const std::string& name : modelNames) {
        if (!required.contains(name)) extra.insert(name);
    }
    ModelNames::NameSet needed = required;
    needed.insert(extra.begin(), extra.end());

    // Only the presence of each top-level entry is checked here, via lstat, so even a dangling
    // link counts as present; the loop below checks each loaded folder's contents.
    const bool allPresent = std::all_of(needed.begin(), needed.end(), [&](const std::string& n) {
        return hub::existsNoFollow(repoFolder / n);
    });
    if (allPresent) {
        hub::logger().info("Found " + folder + " locally, no download needed");
        // Jumps straight to the end of the download half.
        if (progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});
    } else {
        hub::logger().info("Models not found in cache at " + repoFolder.string());
        downloadRepo(repo, directory, variant, extra, progressHandler, stop);
    }

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels models;
    const std::size_t count = modelNames.size();
    // Only the names in modelNames are loaded, not every required name; a name listed twice is
    // loaded twice and the later model replaces the earlier.
    for (std::size_t i = 0; i < count; ++i) {
        checkCancellation(stop);
        const std::string& name = modelNames[i];
        const std::filesystem::path path = repoFolder / name;
        std::error_code ec;
        // With the error_code overload, a failed status call gives a status that exists() rejects,
        // so any failure ends as fileNoSuchFile.
        const auto status = std::filesystem::status(path, ec);
        if (!std::filesystem::exists(status)) {
            throw FileError(FileError::Code::fileNoSuchFile, path, "Model file not found: " + name);
        }
        // These FileError codes make isDamagedCache accept the failure, which lets
        // loadModelsWithCacheRecovery wipe the folder and try once more.
        if (!std::filesystem::is_directory(status)) {
            throw FileError(FileError::Code::fileReadCorruptFile, path,
                            "Model path is not a directory: " + name);
        }
        const std::filesystem::path marker = path / "coremldata.bin";
        if (!std::filesystem::exists(marker, ec)) {
            hub::logger().error("Missing coremldata.bin in " + name);
            throw FileError(FileError::Code::fileReadCorruptFile, marker,
                            "Missing coremldata.bin in model: " + name);
        }
        if (progressHandler) {
            // With four models, the third (i = 2) reports 0.5 + 0.5 * 2 / 4 = 0.75.
            progressHandler({0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count),
                             DownloadPhase::compiling(name)});
        }
        const auto started = std::chrono::steady_clock::now();
        models[name] = platform::ml::Model::load(path, configuration);
        const double ms =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
            1000.0;
        hub::logger().info("Compiled model " + name + " in " + formatMilliseconds(ms) +
                           " ms :: " + SystemInfo::summary());
    }
    // The final report carries an empty name, since no model is being loaded by then.
    if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
    return models;
}

// Makes at most two attempts: a second attempt runs only when the first failure is classified as a
// damaged cache, and anything the second attempt throws reaches the caller.
DownloadUtils::LoadedModels DownloadUtils::loadModelsWithCacheRecovery(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
    platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler, std::stop_token stop,
    const std::optional<AppLogger>& logger) {
    const AppLogger& log = logger ? *logger : hub::logger();
    SystemInfoReporter::shared().logOnce(log);
    // The exception is kept outside the catch block so it can be classified, and rethrown
    // unchanged when it is not a cache problem.
    std::exception_ptr failure;
    try {
        return loadModels(repo, modelNames, directory, computeUnits, variant, progressHandler,
                          stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!hub::isDamagedCache(failure)) std::rethrow_exception(failure);

    log.warning("First load failed: " + hub::describe(failure));
    log.info("Deleting cache and re-downloading\u2026");
    const std::filesystem::path repoFolder = directory / folderName(repo);
    if (hub::existsNoFollow(repoFolder)) {
        std::error_code ec;
        // remove_all removes links themselves and never follows them out of the folder.
        std::filesystem::remove_all(repoFolder, ec);
        // A failed delete does not stop the retry; the second loadModels call runs in either case.
        if (!ec) {
            log.info("Successfully deleted corrupted cache at " + repoFolder.string());
        } else {
            log.warning("Failed to delete cache: " + ec.message());
            log.info("Will attempt to overwrite during re-download");
        }
    }
    return loadModels(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

// Removes the default models folder and the TTS cache's "Models" folder; errors from either
// removal are ignored through the shared error_code.
void DownloadUtils::clearAllModelCaches() {
    std::error_code ec;
    try {
        std::filesystem::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ec);
    } catch (const std::exception&) {
        // No data folder: nothing to clear there.
    }
    if (const auto synthesis = TtsCacheDirectory::location()) {
        std::filesystem::remove_all(*synthesis / "Models", ec);
    }
    hub::logger().info("All model caches cleared");
}

// Removes only this repo's folder under directory, ignoring errors and a missing folder.
void DownloadUtils::clearModelCache(Repo repo, const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::remove_all(directory / folderName(repo), ec);
}

}  // namespace sonaveil
