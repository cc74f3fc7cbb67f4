#pragma once
// The Supertonic-3 model folder ("supertonic-3" below the synthesis models folder), its four
// compiled models and "tts.json". Models are handed out as shared pointers, so unloading
// frees no model a running synthesis still holds; nothing is predicted under the store's lock.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"

namespace sonaveil {

namespace Supertonic3ResourceDownloader {
// The model folder inside `directory` (default: defaultModelsDirectory()), downloaded from the
// hub unless every required entry is there. Throws Supertonic3Error (downloadFailed) or the
// file system's error for the default folder.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// "Models" in the synthesis cache folder, created when missing.
std::filesystem::path defaultModelsDirectory();
}  // namespace Supertonic3ResourceDownloader

class Supertonic3ModelStore {
  public:
    using ModelLoader = std::function<std::shared_ptr<platform::ml::Model>(
        const std::filesystem::path& folder, const platform::ml::ModelConfiguration&)>;

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory,
                          platform::ml::ComputeUnits computeUnits, ModelLoader loader = {});
    Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
    Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

    // Completes the folder, reads "tts.json" and loads the four models. Does nothing when all
    // four are loaded; a partly loaded store loads again. Loads of one store run one at a time.
    void loadModels();

    // The loaded model; Supertonic3Error (notInitialized) when absent.
    std::shared_ptr<platform::ml::Model> textEncoder() const;
    std::shared_ptr<platform::ml::Model> durationPredictor() const;
    std::shared_ptr<platform::ml::Model> vectorEstimator() const;
    std::shared_ptr<platform::ml::Model> vocoder() const;
    std::filesystem::path modelDirectory() const;
    std::filesystem::path unicodeIndexerURL() const;
    void unloadModels();
    // Throws modelFileNotFound or corruptedModel.
    std::shared_ptr<platform::ml::Model> loadModel(
        const std::string& name, const std::filesystem::path& folder,
        const platform::ml::ModelConfiguration& configuration) const;

    // The fields as they are now (models null when absent).
    std::shared_ptr<platform::ml::Model> textEncoderModel() const;
    std::shared_ptr<platform::ml::Model> durationPredictorModel() const;
    std::shared_ptr<platform::ml::Model> vectorEstimatorModel() const;
    std::shared_ptr<platform::ml::Model> vocoderModel() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    Supertonic3Config config() const;
    platform::ml::ComputeUnits computeUnits() const noexcept { return computeUnits_; }

  private:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    ModelPtr required(const ModelPtr Supertonic3ModelStore::*field) const;
    bool allLoaded() const;

    AppLogger logger_{"Supertonic3ModelStore"};
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    ModelLoader loader_;

    std::mutex loadMutex_;  // one load at a time
    mutable std::mutex mutex_;  // the fields below
    std::optional<std::filesystem::path> repoDirectory_;
    ModelPtr textEncoder_;
    ModelPtr durationPredictor_;
    ModelPtr vectorEstimator_;
    ModelPtr vocoder_;
    Supertonic3Config config_;
};

}  // namespace sonaveil
