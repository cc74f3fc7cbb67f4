/*
 * Loads and holds the four PocketTTS CoreML models for one language and precision, fetched first
 * through PocketTtsResourceDownloader. Alongside them it keeps the key sets discovered from three
 * of them, the constants bundle, a per-name voice cache and an optional Mimi encoder for voice
 * cloning. loadIfNeeded must finish before the getters or snapshot, which throw modelNotFound
 * until then; loadMimiEncoderIfNeeded gates mimiEncoder and cloneVoice the same way.
 * operationMutex_ serializes the slow steps: model loading, voice fetches and encoder loading.
 * mutex_ is held only briefly around field reads and writes, so getters and cached voice lookups
 * never wait behind a download.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "foundation/NumberText.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::Model;

namespace {

// Seconds since start, formatted by detail::fixed with an "s" suffix, for the load-time log lines.
std::string storeElapsed(std::chrono::steady_clock::time_point start) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return detail::fixed(elapsed) + "s";
}

// Every model this store loads, the Mimi encoder included, uses CPU and GPU compute units.
platform::ml::ModelConfiguration storeConfiguration() {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuAndGPU;
    return configuration;
}

}  // namespace

// An empty loader is replaced by one calling Model::load, so loader_ is always callable
// afterwards.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language,
                                         std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, ModelLoader loader)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& folder,
                                      const platform::ml::ModelConfiguration& configuration) {
                           return Model::load(folder, configuration);
                       })) {}

// A second caller blocks on operationMutex_ until the first finishes, then returns at the
// readiness check. If any step throws, no model field is published and the next call starts over.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(mutex_);
        // condStep_ stands for the whole set, because all model fields are published together at
        // the end.
        if (condStep_) return;
    }
    // May download the language pack; mutex_ is not held here, so getters keep answering (by
    // throwing) meanwhile.
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_);
    {
        std::lock_guard lock(mutex_);
        // Published before the models, so repositoryDirectory and isMimiEncoderAvailable see the
        // root even if a later load step throws.
        languageRoot_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + std::string(precisionName(precision_)) + ")...");
    const platform::ml::ModelConfiguration configuration = storeConfiguration();
    const auto start = std::chrono::steady_clock::now();
    // The order fixes the indexes used below: 0 cond_step, 1 flow LM (file name chosen by
    // precision), 2 flow decoder, 3 Mimi decoder.
    const std::string files[] = {"cond_step.mlmodelc", std::string(flowLmModelFileName(precision_)),
                                 "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"};
    std::vector<ModelPtr> models;
    for (const std::string& file : files) {
        ModelPtr model = loader_(root / file, configuration);
        // A null result is reported as a corrupted file; models already loaded into the vector are
        // dropped with it.
        if (!model) throw PocketTTSError::corruptedModel(file);
        models.push_back(std::move(model));
        logger_.info("Loaded " + file);
    }
    // Both step models use the language's layer count; the flow decoder needs no key discovery.
    const std::int64_t layers = layerCount(language_);
    PocketTtsLayerKeys condKeys = PocketTtsLayerKeys::discover(*models[0], false, layers, "cond_step");
    PocketTtsLayerKeys flowlmKeys =
        PocketTtsLayerKeys::discover(*models[1], true, layers, "flowlm_step");
    PocketTtsMimiKeys mimiKeys = PocketTtsMimiKeys::discover(*models[3]);
    logger_.info("All PocketTTS models loaded in " + storeElapsed(start));
    // Held as shared_ptr to const so every snapshot and session shares one bundle read from the
    // language root.
    auto constants =
        std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");

    // All at once: a store is either ready or loads again, never half set.
    std::lock_guard lock(mutex_);
    condStep_ = std::move(models[0]);
    flowlmStep_ = std::move(models[1]);
    flowDecoder_ = std::move(models[2]);
    mimiDecoder_ = std::move(models[3]);
    condKeys_ = std::move(condKeys);
    flowlmKeys_ = std::move(flowlmKeys);
    mimiKeys_ = std::move(mimiKeys);
    constants_ = std::move(constants);
}

// Reads one field by pointer-to-member under mutex_ and returns a copy. T must test false when
// empty (shared_ptr or optional), and in that case modelNotFound carries the given message.
// Optional-valued getters dereference the returned copy, which has just been checked non-empty.
template <class T>
T PocketTtsModelStore::required(const T PocketTtsModelStore::*field, const char* message) const {
    std::lock_guard lock(mutex_);
    const T& value = this->*field;
    if (!value) throw PocketTTSError::modelNotFound(message);
    return value;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
    return required(&PocketTtsModelStore::condStep_, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
    return required(&PocketTtsModelStore::flowlmStep_, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
    return required(&PocketTtsModelStore::flowDecoder_, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
    return required(&PocketTtsModelStore::mimiDecoder_, "PocketTTS mimi_decoder model not loaded");
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    return required(&PocketTtsModelStore::constants_, "PocketTTS constants not loaded");
}
PocketTtsLayerKeys PocketTtsModelStore::condKeys() const {
    return *required(&PocketTtsModelStore::condKeys_,
                     "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowlmKeys() const {
    return *required(&PocketTtsModelStore::flowlmKeys_,
                     "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiKeys() const {
    return *required(&PocketTtsModelStore::mimiKeys_, "PocketTTS mimi_decoder keys not discovered");
}
fs::path PocketTtsModelStore::repositoryDirectory() const {
    return *required(&PocketTtsModelStore::languageRoot_, "PocketTTS repository not loaded");
}
// Filled only by loadMimiEncoderIfNeeded, never by loadIfNeeded.
PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
    return required(&PocketTtsModelStore::mimiEncoder_,
                    "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// All checks and copies happen under one lock, so the parts come from a single published load. The
// first missing item in this order decides the error. The Mimi encoder is not part of the
// snapshot.
PocketTtsModelStore::Snapshot PocketTtsModelStore::snapshot() const {
    std::lock_guard lock(mutex_);
    const auto need = [](bool present, const char* message) {
        if (!present) throw PocketTTSError::modelNotFound(message);
    };
    need(condStep_ != nullptr, "PocketTTS cond_step model not loaded");
    need(flowlmStep_ != nullptr, "PocketTTS flowlm_step model not loaded");
    need(flowDecoder_ != nullptr, "PocketTTS flow_decoder model not loaded");
    need(mimiDecoder_ != nullptr, "PocketTTS mimi_decoder model not loaded");
    need(condKeys_.has_value(), "PocketTTS cond_step layer keys not discovered");
    need(flowlmKeys_.has_value(), "PocketTTS flowlm_step layer keys not discovered");
    need(mimiKeys_.has_value(), "PocketTTS mimi_decoder keys not discovered");
    need(languageRoot_.has_value(), "PocketTTS repository not loaded");
    need(constants_ != nullptr, "PocketTTS constants not loaded");
    return {condStep_, flowlmStep_, flowDecoder_, mimiDecoder_, *condKeys_,
            *flowlmKeys_, *mimiKeys_, *languageRoot_, constants_};
}

// A cache hit takes only mutex_, so it never waits behind a download; a miss takes operationMutex_
// and looks again before fetching. Keys are the names as given, not sanitized. A failed fetch
// caches nothing, so the next call retries. Before loadIfNeeded has set the root,
// repositoryDirectory throws.
std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(std::string_view name) {
    const auto cached = [&]() -> std::shared_ptr<const PocketTtsVoiceData> {
        std::lock_guard lock(mutex_);
        const auto found = voiceCache_.find(name);
        return found == voiceCache_.end() ? nullptr : found->second;
    };
    if (auto voice = cached()) return voice;
    std::lock_guard operation(operationMutex_);
    if (auto voice = cached()) return voice;  // fetched while this caller waited
    const fs::path root = repositoryDirectory();
    auto voice = std::make_shared<const PocketTtsVoiceData>(
        PocketTtsResourceDownloader::ensureVoice(name, language_, root));
    std::lock_guard lock(mutex_);
    voiceCache_.emplace(std::string(name), voice);
    return voice;
}

// The encoder path comes from directory_, not the language root, so this does not need
// loadIfNeeded. It shares operationMutex_ with model loading and voice fetches. A null model
// throws corruptedModel with the encoder's file name and leaves mimiEncoder_ empty.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoder_) return;
    }
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    const platform::ml::ModelConfiguration configuration = storeConfiguration();
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    ModelPtr model = loader_(encoder, configuration);
    if (!model) throw PocketTTSError::corruptedModel(encoder.filename().string());
    {
        std::lock_guard lock(mutex_);
        mimiEncoder_ = std::move(model);
    }
    logger_.info("Mimi encoder loaded in " + storeElapsed(start));
}

// Checks the disk only, not whether the encoder is loaded, and returns false until a language root
// is published. The file is looked for two levels above the language root; a filesystem error
// counts as absent.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        root = languageRoot_;
    }
    if (!root) return false;
    std::error_code ec;
    return fs::exists(root->parent_path().parent_path() / "mimi_encoderv2.mlmodelc", ec);
}

// Throws modelNotFound unless loadMimiEncoderIfNeeded has run; the local ModelPtr keeps the
// encoder alive for the whole clone.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    const ModelPtr encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    const ModelPtr encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace sonaveil
