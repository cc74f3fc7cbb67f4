/*
 * Finds or downloads the Supertonic-3 asset folder, then loads its config and four models in a
 * fixed order and hands the models out by shared pointer. loadMutex_ serializes whole loads, while
 * mutex_ guards each field only briefly, so readers never wait for a load and may see some models
 * set while others are still null. There are two accessor families: textEncoder() and its peers
 * throw notInitialized on a missing model, while textEncoderModel() and its peers return null and
 * leave the check to the caller.
 */
#include "sonaveil/tts/supertonic/Supertonic3ModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "files/RegularFile.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::Model;

namespace Supertonic3ResourceDownloader {
namespace {

// The logger is a function-local static, so it is built on first use and shared by every download
// call.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("Supertonic3ResourceDownloader");
    return logger;
}

}  // namespace

// Creates the default cache folder on first use. create_directories throws if that fails, because
// no error_code is passed.
fs::path defaultModelsDirectory() {
    const fs::path folder = TtsCacheDirectory::baseDirectory() / "Models";
    if (!fs::exists(folder)) fs::create_directories(folder);
    return folder;
}

// The folder counts as complete only if every required entry exists, and a filesystem error on an
// entry counts as missing instead of throwing. If any entry is missing, the whole repo is
// downloaded into base. The same path is returned either way, so files that a download leaves out
// are caught later by loadModel.
fs::path ensureModels(const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : defaultModelsDirectory();
    const fs::path modelFolder = base / folderName(Repo::supertonic3);
    bool complete = true;
    for (const std::string& entry : ModelNames::Supertonic3::requiredModels()) {
        std::error_code ec;
        if (!fs::exists(modelFolder / entry, ec)) complete = false;
    }
    if (complete) {
        downloaderLogger().info("Supertonic-3 assets found in cache at " + modelFolder.string());
        return modelFolder;
    }
    downloaderLogger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(Repo::supertonic3, base, std::nullopt, {}, progressHandler);
    } catch (const std::exception& e) {
        throw Supertonic3Error::downloadFailed(e.what());
    }
    return modelFolder;
}

}  // namespace Supertonic3ResourceDownloader

// A null loader is replaced with one that calls Model::load directly.
Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory,
                                             platform::ml::ComputeUnits computeUnits,
                                             ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      loader_(loader ? std::move(loader) : ModelLoader([](const fs::path& folder,
                                                          const platform::ml::ModelConfiguration&
                                                              configuration) {
          return Model::load(folder, configuration);
      })) {}

bool Supertonic3ModelStore::allLoaded() const {
    std::lock_guard lock(mutex_);
    return textEncoder_ && durationPredictor_ && vectorEstimator_ && vocoder_;
}

// loadMutex_ is held for the whole load so two threads never download or load at once; the second
// waits and then returns because allLoaded is true. A missing or undecodable tts.json only logs a
// warning and leaves config_ unchanged.
void Supertonic3ModelStore::loadModels() {
    std::lock_guard load(loadMutex_);
    if (allLoaded()) return;
    const fs::path repo = Supertonic3ResourceDownloader::ensureModels(directory_);
    {
        std::lock_guard lock(mutex_);
        repoDirectory_ = repo;
    }
    const fs::path configFile = repo / std::string(ModelNames::Supertonic3::configFile);
    std::error_code ec;
    if (fs::exists(configFile, ec)) {
        try {
            platform::files::RegularFile file(configFile);
            const Supertonic3Config decoded = Supertonic3Config::decode(file.readAll());
            std::lock_guard lock(mutex_);
            config_ = decoded;
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to decode tts.json (") + e.what() +
                            "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    // Models load in this order through member pointers. If one fails, the exception leaves the
    // earlier models in place and the rest null. allLoaded then stays false, so a later call loads
    // all four again.
    const std::pair<std::string_view, ModelPtr Supertonic3ModelStore::*> order[] = {
        {ModelNames::Supertonic3::textEncoderFile, &Supertonic3ModelStore::textEncoder_},
        {ModelNames::Supertonic3::durationPredictorFile,
         &Supertonic3ModelStore::durationPredictor_},
        {ModelNames::Supertonic3::vectorEstimatorFile, &Supertonic3ModelStore::vectorEstimator_},
        {ModelNames::Supertonic3::vocoderFile, &Supertonic3ModelStore::vocoder_},
    };
    // loadModel runs without mutex_ held, so readers are not blocked; only the store into the
    // field takes the lock.
    for (const auto& [name, field] : order) {
        ModelPtr model = loadModel(std::string(name), repo, configuration);
        std::lock_guard lock(mutex_);
        this->*field = std::move(model);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Supertonic-3 models loaded in " + detail::fixed(elapsed) + "s");
}

// A missing file gives modelFileNotFound, while a loader exception or a null result gives
// corruptedModel, so callers can tell absent assets from bad ones.
std::shared_ptr<Model> Supertonic3ModelStore::loadModel(
    const std::string& name, const fs::path& folder,
    const platform::ml::ModelConfiguration& configuration) const {
    const fs::path url = folder / name;
    std::error_code ec;
    if (!fs::exists(url, ec)) throw Supertonic3Error::modelFileNotFound(name);
    ModelPtr model;
    try {
        model = loader_(url, configuration);
    } catch (const std::exception& e) {
        throw Supertonic3Error::corruptedModel(name, e.what());
    }
    if (!model) throw Supertonic3Error::corruptedModel(name, "no model");
    logger_.info("Loaded " + name);
    return model;
}

// Reads a model field through a member pointer under mutex_ and throws notInitialized if it is
// null. The returned shared_ptr keeps the model alive even if unloadModels runs afterwards.
Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::required(
    const ModelPtr Supertonic3ModelStore::*field) const {
    std::lock_guard lock(mutex_);
    if (!(this->*field)) throw Supertonic3Error::notInitialized();
    return this->*field;
}

std::shared_ptr<Model> Supertonic3ModelStore::textEncoder() const {
    return required(&Supertonic3ModelStore::textEncoder_);
}
std::shared_ptr<Model> Supertonic3ModelStore::durationPredictor() const {
    return required(&Supertonic3ModelStore::durationPredictor_);
}
std::shared_ptr<Model> Supertonic3ModelStore::vectorEstimator() const {
    return required(&Supertonic3ModelStore::vectorEstimator_);
}
std::shared_ptr<Model> Supertonic3ModelStore::vocoder() const {
    return required(&Supertonic3ModelStore::vocoder_);
}

// Throws when no folder is recorded, where repoDirectory() returns an empty optional.
fs::path Supertonic3ModelStore::modelDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return modelDirectory() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

// Drops only the store's own references, so a model still held through a caller's shared_ptr stays
// alive until that copy is released. repoDirectory_ and config_ are kept.
void Supertonic3ModelStore::unloadModels() {
    std::lock_guard lock(mutex_);
    textEncoder_.reset();
    durationPredictor_.reset();
    vectorEstimator_.reset();
    vocoder_.reset();
}

std::shared_ptr<Model> Supertonic3ModelStore::textEncoderModel() const {
    std::lock_guard lock(mutex_);
    return textEncoder_;
}
std::shared_ptr<Model> Supertonic3ModelStore::durationPredictorModel() const {
    std::lock_guard lock(mutex_);
    return durationPredictor_;
}
std::shared_ptr<Model> Supertonic3ModelStore::vectorEstimatorModel() const {
    std::lock_guard lock(mutex_);
    return vectorEstimator_;
}
std::shared_ptr<Model> Supertonic3ModelStore::vocoderModel() const {
    std::lock_guard lock(mutex_);
    return vocoder_;
}
std::optional<fs::path> Supertonic3ModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace sonaveil
