#pragma once
// Everything the Magpie engine loads from disk: the text encoder, the decoder step, the
// nanocodec decoder (by requested precision, with fallbacks), the optional decoder prefill,
// the constants bundle and the local transformer's weights. Models and records are handed out
// as shared pointers, so unloading frees nothing a running synthesis still holds; no download
// or load runs under the store's lock.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

enum class MagpieNanocodecPrecision { fp16, fp32, fp32Pal };

std::string_view toRawValue(MagpieNanocodecPrecision precision) noexcept;
std::optional<MagpieNanocodecPrecision> magpieNanocodecPrecisionFromRawValue(
    std::string_view raw) noexcept;
// "nanocodec_decoder_v2.mlmodelc", "..._v3..." or "..._v4...".
std::string_view nanocodecFile(MagpieNanocodecPrecision precision) noexcept;
// The requested precision first, then its fallbacks.
std::array<MagpieNanocodecPrecision, 3> nanocodecCandidates(
    MagpieNanocodecPrecision requested) noexcept;

class MagpieModelStore {
  public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using ModelLoader = std::function<ModelPtr(const std::filesystem::path& folder,
                                               const platform::ml::ModelConfiguration&)>;

    // `loader` defaults to loading the compiled folder.
    MagpieModelStore(std::optional<std::filesystem::path> directory,
                     platform::ml::ComputeUnits computeUnits,
                     std::set<MagpieLanguage> preferredLanguages,
                     MagpieNanocodecPrecision nanocodecPrecision, ModelLoader loader = {});
    MagpieModelStore(const MagpieModelStore&) = delete;
    MagpieModelStore& operator=(const MagpieModelStore&) = delete;

    // Fetches what is missing and loads everything. Does nothing once a load has completed
    // every step; after a failed load the next call runs in full again. A required model that
    // is missing or corrupt although the folder passed the presence check (an interrupted
    // download) makes the store download the repository once more and load again.
    void load();

    // The loaded model or record; MagpieError::notInitialized when absent.
    ModelPtr textEncoder() const;
    ModelPtr decoderStep() const;
    ModelPtr nanocodecDecoder() const;
    ModelPtr decoderPrefill() const;
    bool hasDecoderPrefill() const;
    std::shared_ptr<const MagpieConstantsBundle> constants() const;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const;
    std::filesystem::path repositoryDirectory() const;
    // Empties the models and records; the repository folder stays recorded.
    void unload();

    // folder/name with `configuration`. A required model fails with modelFileNotFound or
    // corruptedModel; an optional one gives null (with a notice or a warning).
    ModelPtr loadModel(const std::string& name, const std::filesystem::path& folder,
                       const platform::ml::ModelConfiguration& configuration,
                       bool required) const;

  private:
    struct Loaded {
        ModelPtr textEncoder, decoderStep, nanocodec, prefill;
    };
    Loaded loadModels(const std::filesystem::path& repo);
    void storeModels(const Loaded& models);
    ModelPtr required(const ModelPtr MagpieModelStore::*field) const;

    AppLogger logger_{"MagpieModelStore"};
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    std::set<MagpieLanguage> preferredLanguages_;
    MagpieNanocodecPrecision nanocodecPrecision_;
    ModelLoader loader_;

    mutable std::mutex mutex_;  // the fields below
    bool loaded_ = false;
    std::optional<std::filesystem::path> repoDirectory_;
    ModelPtr textEncoderModel_;
    ModelPtr decoderPrefillModel_;
    ModelPtr decoderStepModel_;
    ModelPtr nanocodecDecoderModel_;
    std::shared_ptr<const MagpieConstantsBundle> constantsBundle_;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformerWeights_;
};

}  // namespace sonaveil
