/*
 * Owns the lifetime of the Magpie engine: a model store, a tokenizer over the store's repository,
 * and a synthesizer built from both. initialize loads these and publishes them under mutex_ in
 * that order, so prepareLanguage works once the store is set, while isAvailable turns true only
 * when the synthesizer is published last. The synthesis and warm-up calls copy a shared pointer
 * under the lock and work on that copy, so cleanup can drop the manager's references while a call
 * is still running. cleanup unloads the store and clears all three, after which initialize may run
 * again.
 */
#include "sonaveil/tts/magpie/MagpieTtsManager.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include "foundation/NumberText.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieResourceDownloader.hpp"

namespace sonaveil {

MagpieTtsManager::MagpieTtsManager(std::optional<std::filesystem::path> directory,
                                   platform::ml::ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision,
                                   MagpieModelStore::ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision),
      loader_(std::move(loader)) {}

// Construction only stores the settings; load also runs initialize, so any failure while loading
// the store propagates from here.
std::unique_ptr<MagpieTtsManager> MagpieTtsManager::load(
    std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
    std::set<MagpieLanguage> preferredLanguages, MagpieNanocodecPrecision nanocodecPrecision,
    MagpieModelStore::ModelLoader loader) {
    auto manager = std::make_unique<MagpieTtsManager>(std::move(directory), computeUnits,
                                                      std::move(preferredLanguages),
                                                      nanocodecPrecision, std::move(loader));
    manager->initialize();
    return manager;
}

// The synthesizer is published last in initialize, so its presence means the whole engine is
// ready.
bool MagpieTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Throws notInitialized before initialize has published the store, or after cleanup; the returned
// copy stays valid even if cleanup runs meanwhile.
std::shared_ptr<MagpieModelStore> MagpieTtsManager::currentStore() const {
    std::lock_guard lock(mutex_);
    if (!store_) throw MagpieError::notInitialized();
    return store_;
}

std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::currentSynthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

void MagpieTtsManager::initialize() {
    // initializeMutex_ serializes whole initializations, so concurrent callers load the store only
    // once; it is separate from mutex_, which isAvailable takes.
    std::lock_guard serial(initializeMutex_);
    if (isAvailable()) return;
    // No "see Documentation/TTS/Magpie.md": this project ships no such page.
    logger_.warning(
        "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00D7 on "
        "an Apple M2 for the MiniMax-English corpus).");
    auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_,
                                                    nanocodecPrecision_, loader_);
    // A failure to load throws before anything is published, leaving the manager unavailable.
    store->load();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    const auto bundle = store->constants();
    const std::filesystem::path repo = store->repositoryDirectory();
    auto tokenizer = std::make_shared<MagpieTokenizer>(
        repo / MagpieConstants::Files::tokenizerDirectory, bundle->textEosId);
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
    const auto start = std::chrono::steady_clock::now();
    try {
        // A warm-up failure is only logged; the synthesizer is still published and the manager
        // becomes available.
        synthesizer->warmUp();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        logger_.info("Magpie warmup took " + detail::fixed(seconds) + "s");
    } catch (const std::exception& e) {
        logger_.warning(std::string("Magpie warmup failed (non-fatal): ") + e.what());
    }
    {
        std::lock_guard lock(mutex_);
        synthesizer_ = synthesizer;
    }
    // The set orders languages by case; the line lists their codes in string order.
    std::set<std::string_view> codes;
    for (const MagpieLanguage language : preferredLanguages_) codes.insert(toRawValue(language));
    std::string list;
    // For example, english and german are logged as ["de", "en"].
    for (const std::string_view code : codes) {
        if (!list.empty()) list += ", ";
        list += "\"" + std::string(code) + "\"";
    }
    logger_.info("Magpie TTS ready (languages: [" + list + "])");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language) {
    const auto store = currentStore();
    // Needs only the store, so it works before the synthesizer is ready, but it throws
    // notInitialized after cleanup.
    MagpieResourceDownloader::ensureTokenizerFiles(language, store->repositoryDirectory());
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options) {
    return currentSynthesizer()->synthesize(text, speaker, language, options);
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const MagpiePhonemeTokens& phonemes,
                                                   MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options) {
    const auto synthesizer = currentSynthesizer();
    // Precomputed ids skip text encoding but still receive the end id, the padding and the length
    // check.
    const MagpieTokenizedText tokens = synthesizer->tokenizer()->tokenize(phonemes.tokenIds);
    return synthesizer->synthesize(tokens, speaker, options);
}

void MagpieTtsManager::warmUp() { currentSynthesizer()->warmUp(); }

void MagpieTtsManager::cleanup() {
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is taken out under the lock and unloaded after the lock is released; a second
        // cleanup finds no store and does nothing.
        store = std::move(store_);
        store_.reset();
        tokenizer_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace sonaveil
