/*
 * Loads the Magpie CoreML models, the constants bundle and the local transformer weights, and
 * holds them behind one mutex as pointers handed out to callers. load makes sure the repository
 * exists and loads the text encoder, the decoder step, a nanocodec chosen by precision fallback
 * and an optional prefill model. It then reads the constants and the weights, re-downloading the
 * repository once if a required file is missing or corrupt. Each accessor throws notInitialized
 * until its item is set, and unload clears them so that load runs again.
 */
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/tts/magpie/MagpieConstants.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieResourceDownloader.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

// The configurations built here differ only in their compute units.
ModelConfiguration magpieConfiguration(ComputeUnits units) {
    ModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

// The decoder step and the fp16 nanocodec run best on the neural engine, unless the caller
// keeps everything on the processor.
ComputeUnits neuralOrCpu(ComputeUnits store) {
    return store == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly
                                          : ComputeUnits::cpuAndNeuralEngine;
}

// Nanocodec variants other than fp16 always run CPU-only, whatever the store's setting.
ComputeUnits candidateUnits(MagpieNanocodecPrecision precision, ComputeUnits store) {
    return precision == MagpieNanocodecPrecision::fp16 ? neuralOrCpu(store) : ComputeUnits::cpuOnly;
}

}  // namespace

// Raw names round-trip with magpieNanocodecPrecisionFromRawValue; an enum value outside the three
// cases maps to "fp32".
std::string_view toRawValue(MagpieNanocodecPrecision precision) noexcept {
    switch (precision) {
        case MagpieNanocodecPrecision::fp16: return "fp16";
        case MagpieNanocodecPrecision::fp32: return "fp32";
        case MagpieNanocodecPrecision::fp32Pal: return "fp32Pal";
    }
    return "fp32";
}

// Exact, case-sensitive match against the three raw names; any other string gives nullopt.
std::optional<MagpieNanocodecPrecision> magpieNanocodecPrecisionFromRawValue(
    std::string_view raw) noexcept {
    for (const auto p : {MagpieNanocodecPrecision::fp16, MagpieNanocodecPrecision::fp32,
                         MagpieNanocodecPrecision::fp32Pal}) {
        if (toRawValue(p) == raw) return p;
    }
    return std::nullopt;
}

std::string_view nanocodecFile(MagpieNanocodecPrecision precision) noexcept {
    switch (precision) {
        case MagpieNanocodecPrecision::fp16: return ModelNames::Magpie::nanocodecDecoderV2File;
        case MagpieNanocodecPrecision::fp32: return ModelNames::Magpie::nanocodecDecoderV3File;
        case MagpieNanocodecPrecision::fp32Pal: return ModelNames::Magpie::nanocodecDecoderV4File;
    }
    // An enum value outside the three cases falls back to the fp32 decoder file.
    return ModelNames::Magpie::nanocodecDecoderV3File;
}

// Gives the load order to try: the requested precision first, then the other two. fp16 falls back
// to fp32Pal before fp32, and each fp32 kind prefers the other over fp16.
std::array<MagpieNanocodecPrecision, 3> nanocodecCandidates(
    MagpieNanocodecPrecision requested) noexcept {
    using P = MagpieNanocodecPrecision;
    switch (requested) {
        case P::fp16: return {P::fp16, P::fp32Pal, P::fp32};
        case P::fp32: return {P::fp32, P::fp32Pal, P::fp16};
        case P::fp32Pal: return {P::fp32Pal, P::fp32, P::fp16};
    }
    return {P::fp32, P::fp32Pal, P::fp16};
}

// A null loader is replaced by platform::ml::Model::load, so loader_ is always callable.
MagpieModelStore::MagpieModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision, ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& folder, const ModelConfiguration& c) {
                           return platform::ml::Model::load(folder, c);
                       })) {}

// Returns at once after a successful load. The mutex is held only for short reads and writes,
// never while downloading or loading models.
void MagpieModelStore::load() {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return;
    }
    const fs::path repo =
        MagpieResourceDownloader::ensureModels(preferredLanguages_, directory_, true);
    {
        std::lock_guard lock(mutex_);
        // repositoryDirectory becomes available as soon as the repository is ensured, before any
        // model loads.
        repoDirectory_ = repo;
    }
    logger_.info("Loading Magpie CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    Loaded models;
    try {
        models = loadModels(repo);
    } catch (const MagpieError& e) {
        if (e.kind() != MagpieError::Kind::modelFileNotFound &&
            e.kind() != MagpieError::Kind::corruptedModel) {
            throw;
        }
        // The presence check looks at names only: an interrupted download passes it. The
        // repository download keeps complete files and fetches the rest.
        logger_.warning(std::string(e.what()) + "; downloading the Magpie repository again");
        // Downloads into the parent folder of repo, after which the same repo path is loaded
        // again.
        DownloadUtils::downloadRepo(Repo::magpieTts, repo.parent_path());
        models = loadModels(repo);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Magpie models loaded in " + detail::fixed(elapsed) + "s (prefill " +
                 (models.prefill ? "present" : "absent") + ")");

    // Constants load before the weights because the weights loader takes the bundle's config.
    const fs::path constantsFolder = MagpieResourceDownloader::constantsURL(repo);
    auto bundle = std::make_shared<const MagpieConstantsBundle>(
        MagpieConstantsLoader::load(constantsFolder));
    {
        std::lock_guard lock(mutex_);
        // Published before the weights load, so constants() can succeed even if loading the
        // weights then throws.
        constantsBundle_ = bundle;
    }
    auto weights = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constantsFolder, bundle->config));
    std::lock_guard lock(mutex_);
    localTransformerWeights_ = std::move(weights);
    // loaded_ is set only after every item is in place, so any throw above leaves it false and a
    // later load tries again.
    loaded_ = true;
}

// Loads in a fixed order and publishes after each step through storeModels, so accessors see each
// model as soon as it exists. A required failure throws with the earlier models already stored.
MagpieModelStore::Loaded MagpieModelStore::loadModels(const fs::path& repo) {
    const ModelConfiguration a = magpieConfiguration(computeUnits_);
    // b keeps cpuOnly when the caller asked for it and otherwise uses the neural engine; the text
    // encoder and the prefill model use the caller's units unchanged.
    const ModelConfiguration b = magpieConfiguration(neuralOrCpu(computeUnits_));
    Loaded m;
    m.textEncoder = loadModel(std::string(ModelNames::Magpie::textEncoderFile), repo, a, true);
    storeModels(m);
    m.decoderStep = loadModel(std::string(ModelNames::Magpie::decoderStepFile), repo, b, true);
    storeModels(m);
    const auto candidates = nanocodecCandidates(nanocodecPrecision_);
    // Stops at the first candidate that loads. Candidates are optional, so a missing or broken
    // file only logs and moves on.
    for (std::size_t i = 0; i < candidates.size() && !m.nanocodec; ++i) {
        const std::string file(nanocodecFile(candidates[i]));
        if (i > 0) {
            logger_.warning("Requested " + std::string(toRawValue(nanocodecPrecision_)) +
                            " nanocodec absent; trying " + std::string(toRawValue(candidates[i])) +
                            " (" + file + ")");
        }
        m.nanocodec = loadModel(
            file, repo, magpieConfiguration(candidateUnits(candidates[i], computeUnits_)), false);
    }
    // The monolithic decoder is the last resort and is required, so if it is absent loadModel
    // throws modelFileNotFound.
    if (!m.nanocodec) {
        logger_.notice(
            "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
            "nanocodec_decoder.mlmodelc (audibly noisy)");
        m.nanocodec = loadModel(std::string(ModelNames::Magpie::nanocodecDecoderFile), repo,
                                magpieConfiguration(ComputeUnits::cpuOnly), true);
    }
    storeModels(m);
    // The prefill model is optional; hasDecoderPrefill reports whether it loaded.
    m.prefill = loadModel(std::string(ModelNames::Magpie::decoderPrefillFile), repo, a, false);
    storeModels(m);
    return m;
}

// Copies all four pointers together, including null ones for models not loaded yet.
void MagpieModelStore::storeModels(const Loaded& models) {
    std::lock_guard lock(mutex_);
    textEncoderModel_ = models.textEncoder;
    decoderStepModel_ = models.decoderStep;
    nanocodecDecoderModel_ = models.nanocodec;
    decoderPrefillModel_ = models.prefill;
}

// Returns null for a missing or unloadable optional model and throws for a required one. It throws
// modelFileNotFound when the path is absent, and corruptedModel when the loader throws or returns
// null.
MagpieModelStore::ModelPtr MagpieModelStore::loadModel(const std::string& name,
                                                       const fs::path& folder,
                                                       const ModelConfiguration& configuration,
                                                       bool required) const {
    const fs::path url = folder / name;
    std::error_code ec;
    // A filesystem error inside exists is reported through ec and treated as absence.
    if (!fs::exists(url, ec)) {
        if (required) throw MagpieError::modelFileNotFound(name);
        logger_.notice("Optional model " + name + " not present; skipping");
        return nullptr;
    }
    ModelPtr model;
    std::string failure;
    try {
        model = loader_(url, configuration);
        if (!model) failure = "no model";
    } catch (const std::exception& e) {
        // Any std::exception from the loader is kept as the failure text instead of propagating.
        failure = e.what();
    }
    if (!model) {
        if (required) throw MagpieError::corruptedModel(name, failure);
        logger_.warning("Failed to load optional " + name + ": " + failure);
        return nullptr;
    }
    logger_.info("Loaded " + name);
    return model;
}

// Shared check for the four model accessors, which select the member through a pointer-to-member;
// a null member throws notInitialized.
MagpieModelStore::ModelPtr MagpieModelStore::required(const ModelPtr MagpieModelStore::*field) const {
    std::lock_guard lock(mutex_);
    if (!(this->*field)) throw MagpieError::notInitialized();
    return this->*field;
}

MagpieModelStore::ModelPtr MagpieModelStore::textEncoder() const {
    return required(&MagpieModelStore::textEncoderModel_);
}
MagpieModelStore::ModelPtr MagpieModelStore::decoderStep() const {
    return required(&MagpieModelStore::decoderStepModel_);
}
MagpieModelStore::ModelPtr MagpieModelStore::nanocodecDecoder() const {
    return required(&MagpieModelStore::nanocodecDecoderModel_);
}
// Also throws notInitialized when the optional prefill model was absent, so callers can check
// hasDecoderPrefill first.
MagpieModelStore::ModelPtr MagpieModelStore::decoderPrefill() const {
    return required(&MagpieModelStore::decoderPrefillModel_);
}

bool MagpieModelStore::hasDecoderPrefill() const {
    std::lock_guard lock(mutex_);
    return decoderPrefillModel_ != nullptr;
}

std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw MagpieError::notInitialized();
    return constantsBundle_;
}

std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformer() const {
    std::lock_guard lock(mutex_);
    if (!localTransformerWeights_) throw MagpieError::notInitialized();
    return localTransformerWeights_;
}

fs::path MagpieModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}

// Clears loaded_ and every model, the constants and the weights under the lock. repoDirectory_
// stays set, so repositoryDirectory keeps answering after unload.
void MagpieModelStore::unload() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    textEncoderModel_.reset();
    decoderPrefillModel_.reset();
    decoderStepModel_.reset();
    nanocodecDecoderModel_.reset();
    constantsBundle_.reset();
    localTransformerWeights_.reset();
}

}  // namespace sonaveil
