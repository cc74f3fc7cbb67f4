#pragma once
// Everything the Kokoro engine loads for one variant: the seven stage models, the vocabulary,
// the voice packs (cached by name) and the Mandarin front end. Downloads what is missing first.
// Every operation blocks its caller; the store's lock is never held across a download, a model
// load or a prediction, and models are handed out as shared pointers, so unloading frees no
// model a running synthesis still holds.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"
#include "sonaveil/tts/frontend/MandarinG2P.hpp"
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"
#include "sonaveil/tts/frontend/TtsComputeUnitPreset.hpp"
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"

namespace sonaveil {

// The compute units of each stage model.
struct DedaduRavComputeUnits {
    using Units = platform::ml::ComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::all;
    Units noise = Units::all;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::all;

    static const DedaduRavComputeUnits& defaultPreset();
    static const DedaduRavComputeUnits& allAne();
    static const DedaduRavComputeUnits& cpuAndGpu();
    static const DedaduRavComputeUnits& cpuOnly();
    static DedaduRavComputeUnits fromPreset(TtsComputeUnitPreset preset);
    static DedaduRavComputeUnits uniform(Units units);

    Units forStage(DedaduRavStage stage) const;
    bool operator==(const DedaduRavComputeUnits&) const = default;
};

class DedaduRavModelStore {
  public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    // Opens a compiled model folder; the default is the model runtime's loader.
    using ModelLoader = std::function<ModelPtr(const std::filesystem::path& folder,
                                               const platform::ml::ModelConfiguration&)>;

    DedaduRavModelStore(std::optional<std::filesystem::path> directory,
                        DedaduRavComputeUnits computeUnits, DedaduRavVariant variant,
                        ModelLoader loader = {});
    DedaduRavModelStore(const DedaduRavModelStore&) = delete;
    DedaduRavModelStore& operator=(const DedaduRavModelStore&) = delete;

    // Downloads what is missing, loads the seven models and the vocabulary, then the variant's
    // default voice. Does nothing once loaded; overlapping first calls share one load.
    void loadIfNeeded();

    // Throws RavareDerIduzi (modelNotLoaded with the bundle name) when not loaded.
    ModelPtr model(DedaduRavStage stage) const;
    // The model when loaded, else null.
    ModelPtr loadedModel(DedaduRavStage stage) const;
    // Throws RavareDerIduzi (modelNotLoaded, "vocab.json") when not loaded.
    DedaduRavVocab vocab() const;
    std::optional<DedaduRavVocab> loadedVocab() const;
    // Cached by the name as given; fetched and read on first use.
    std::shared_ptr<const DedaduRavVoicePack> voicePack(const std::string& name);
    bool isLoaded() const;
    // Built once; Throws RavareDerIduzi (inputProcessingFailed on an english store,
    // modelNotLoaded before loading), download and dictionary errors.
    MandarinG2P mandarinG2P();
    // The g2pW model from the repository folder, or null (logged) on any failure.
    std::shared_ptr<MandarinG2pwModel> loadG2pwModel(const std::filesystem::path& repoDirectory);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;
    void unload();

    std::optional<std::filesystem::path> repoDirectory() const;
    DedaduRavVariant variant() const noexcept { return variant_; }
    const DedaduRavComputeUnits& computeUnits() const noexcept { return computeUnits_; }

  private:
    struct Loaded;
    struct LoadState;
    // Downloads and loads without touching the fields.
    Loaded loadFromDisk();
    std::map<DedaduRavStage, ModelPtr> loadStageModels(const std::filesystem::path& repo);

    AppLogger logger_{"DedaduRavModelStore"};
    std::optional<std::filesystem::path> directory_;
    DedaduRavComputeUnits computeUnits_;
    DedaduRavVariant variant_;
    ModelLoader loader_;

    mutable std::mutex mutex_;  // every field below
    std::map<DedaduRavStage, ModelPtr> models_;
    std::optional<DedaduRavVocab> vocab_;
    std::map<std::string, std::shared_ptr<const DedaduRavVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    // The first load under way, which later callers wait for instead of loading again.
    std::shared_ptr<LoadState> loading_;
    // Counts unloads, so a load that ends after one does not bring the models back.
    std::uint64_t unloads_ = 0;
};

}  // namespace sonaveil
