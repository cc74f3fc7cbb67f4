/*
 * Loads and runs the Parakeet transcriber behind ParakeetEngineControl. A load checks the
 * version's default cache folder and, when the set is missing, joins the registry's fetch before
 * loading. The transcriber is then built on a background thread and handed to the shared State
 * through a weak pointer, so a load that ends after the engine is gone reports a failure. Each
 * transcription takes its own reference to the held transcriber and a fresh decoder state.
 * Failures come back wrapped as ParakeetEngineError kinds.
 */
#include "dictation/ParakeetEngine.hpp"

#include <optional>
#include <span>
#include <system_error>

#include "sonaveil/asr/ASRConfig.hpp"
#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"

#include "dictation/ParakeetEngineError.hpp"
#include "models/ModelDownloadRegistry.hpp"
#include "threads/Background.hpp"

namespace parlowen {

namespace {

using sonaveil::AsrManager;
using sonaveil::AsrModels;
using sonaveil::AsrModelVersion;
namespace fs = std::filesystem;

// An earlier download that stopped halfway is removed, so the next download starts clean.
// A folder that cannot be deleted is left for the download to deal with.
void removeIncompleteModelFolder(const fs::path& folder, AsrModelVersion version) {
    std::error_code ec;
    // symlink_status counts a dangling link as present; an error reading the status counts as no
    // folder, which leaves nothing to remove.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    // A complete set is kept; only a partial one is deleted.
    if (AsrModels::modelsExist(folder, version)) return;
    // Errors go to `ec` and are dropped, leaving whatever remains for the download.
    fs::remove_all(folder, ec);
}

}  // namespace

ParakeetEngine::ParakeetEngine(ModelDownloadRegistry* registry)
    : state_(std::make_shared<State>()),
      registry_(registry ? registry : &ModelDownloadRegistry::shared()) {}

std::string ParakeetEngine::downloadKey(const std::string& version) {
    // Only the exact string "v2" picks the v2 key; "V2" or "" gives "parakeet:v3".
    return modelVersion(version) == AsrModelVersion::v2 ? "parakeet:v2" : "parakeet:v3";
}

bool ParakeetEngine::isModelLoaded() const { return state_->manager != nullptr; }

std::optional<std::string> ParakeetEngine::modelName() const { return state_->modelName; }

AsrModelVersion ParakeetEngine::modelVersion(const std::string& version) {
    return version == "v2" ? AsrModelVersion::v2 : AsrModelVersion::v3;
}

fs::path ParakeetEngine::modelsDirectory(const std::string& version) {
    return AsrModels::defaultCacheDirectory(modelVersion(version));
}

bool ParakeetEngine::isModelDownloaded(const std::string& version) const {
    const auto asrVersion = modelVersion(version);
    return AsrModels::modelsExist(AsrModels::defaultCacheDirectory(asrVersion), asrVersion);
}

void ParakeetEngine::loadModel(const std::string& version, Completion<void> done) {
    const auto asrVersion = modelVersion(version);
    std::weak_ptr<State> weak = state_;
    // Holds a weak pointer, so a pending load or fetch does not keep the engine's state alive.
    auto load = [weak, version, asrVersion, done] {
        runInBackground<std::shared_ptr<AsrManager>>(
            [asrVersion] {
                auto manager = std::make_shared<AsrManager>(sonaveil::ASRConfig::defaultConfig());
                try {
                    manager->initialize(AsrModels::load(
                        AsrModels::defaultCacheDirectory(asrVersion), std::nullopt, asrVersion));
                } catch (...) {
                    throw ParakeetEngineError::modelLoadFailed(std::current_exception());
                }
                return manager;
            },
            [weak, version, done](Outcome<std::shared_ptr<AsrManager>> outcome) {
                // A failed load already carries modelLoadFailed and is passed on unchanged.
                if (!outcome.ok()) return complete(done, Outcome<void>::failure(outcome.error()));
                const auto state = weak.lock();
                if (!state) {
                    // Nothing holds the models any more: the load did not take effect.
                    return complete(
                        done,
                        Outcome<void>::failure(std::make_exception_ptr(
                            ParakeetEngineError::modelLoadFailed(std::make_exception_ptr(
                                std::runtime_error("the engine was released during the load"))))));
                }
                // A transcriber held before is replaced without its clean-up.
                state->manager = std::move(outcome.value());
                // Built from the string as passed: "v3" gives "Parakeet TDT 0.6b v3", and "beta"
                // gives "Parakeet TDT 0.6b beta" although the v3 set was loaded.
                state->modelName = modelNamePrefix + version;
                complete(done, Outcome<void>::success());
            },
            BackgroundPriority::userInitiated);
    };
    // A set already on disk skips the registry and loads at once.
    if (isModelDownloaded(version)) return load();

    // The set is fetched once for everyone who asks: a fetch the Models page runs is joined,
    // and only the one running fetch ever clears a half-written folder.
    auto ticket = std::make_shared<std::unique_ptr<ModelDownloadRegistry::Ticket>>();
    ModelDownloadRegistry::Observer observer;
    observer.onEnd = [ticket, load, done](const std::exception_ptr& failure) {
        // A failed fetch is wrapped as modelLoadFailed and no load is tried.
        if (failure) {
            return complete(done, Outcome<void>::failure(std::make_exception_ptr(
                                      ParakeetEngineError::modelLoadFailed(failure))));
        }
        load();
    };
    *ticket = registry_->join(
        downloadKey(version),
        [asrVersion](const ModelDownloadRegistry::Progress& progress, std::stop_token stop) {
            // Runs inside the one fetch, just before the download, so the download starts in an
            // empty folder.
            removeIncompleteModelFolder(AsrModels::defaultCacheDirectory(asrVersion), asrVersion);
            AsrModels::download(
                std::nullopt, false, asrVersion, sonaveil::ParakeetEncoderPrecision::int8,
                [progress](const sonaveil::DownloadUtils::DownloadProgress& p) {
                    // Only the fraction completed is passed on to the registry.
                    progress(p.fractionCompleted);
                },
                std::move(stop));
        },
        std::move(observer));
}

void ParakeetEngine::unloadModel() {
    if (!state_->manager) return;
    // The field is cleared at once, so isModelLoaded is false straight away; clean-up runs on the
    // local reference, and its result goes to no one.
    auto manager = std::exchange(state_->manager, nullptr);
    state_->modelName.reset();
    runInBackground<void>([manager] { manager->cleanup(); }, Completion<void>{});
}

void ParakeetEngine::transcribe(std::vector<float> samples, Completion<std::string> done) {
    if (!state_->manager) {
        return complete(done, Outcome<std::string>::failure(
                                  std::make_exception_ptr(ParakeetEngineError::modelNotLoaded())));
    }
    runInBackground<std::string>(
        [manager = state_->manager, samples = std::move(samples)] {
            std::optional<sonaveil::TdtDecoderState> decoderState;
            try {
                // Built in its own try so that a failed allocation is reported apart from a failed
                // transcription.
                decoderState.emplace(decoderLayers);
            } catch (...) {
                throw ParakeetEngineError::decoderStateAllocationFailed(std::current_exception());
            }
            try {
                return manager->transcribe(std::span<const float>(samples), *decoderState).text;
            } catch (...) {
                throw ParakeetEngineError::transcriptionFailed(std::current_exception());
            }
        },
        std::move(done), BackgroundPriority::userInitiated);
}

}  // namespace parlowen
