/*
 * Builds and owns the StyleTTS2 pipeline: a model store, a phonemizer, a mel extractor and a
 * synthesizer, created together by initialize() and dropped together by unload(). Text goes to
 * phonemes, then to token ids. The reference audio is resampled and turned into a normalized mel.
 * Both then go to the synthesizer. The four shared pointers are only read or replaced under
 * mutex_. Each call copies the pointers it needs into locals, so the work runs without the lock,
 * and any call made before initialize() or after unload() throws notInitialized.
 */
#include "sonaveil/tts/styletts2/StyleTTS2Manager.hpp"

#include <unordered_set>

#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory,
                                   platform::ml::ComputeUnits computeUnits, Hooks hooks)
    : directory_(std::move(directory)), computeUnits_(computeUnits), hooks_(std::move(hooks)) {}

// Construction and initialize() run together, so a returned manager is ready. If model loading, a
// download or G2P setup throws, the exception leaves create() and the unique_ptr frees the
// half-built manager.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::create(std::optional<fs::path> directory,
                                                           platform::ml::ComputeUnits computeUnits,
                                                           Hooks hooks) {
    auto manager =
        std::make_unique<StyleTTS2Manager>(std::move(directory), computeUnits, std::move(hooks));
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isInitialized() const {
    std::lock_guard lock(mutex_);
    // synthesizer_ is set in the same locked block as the phonemizer and mel extractor, so this
    // one check stands for all three.
    return synthesizer_ != nullptr;
}

// A G2P model given through the hooks takes precedence over the process-wide shared instance.
G2PModel& StyleTTS2Manager::g2p() const { return hooks_.g2p ? *hooks_.g2p : G2PModel::shared(); }

void StyleTTS2Manager::initialize() {
    if (isInitialized()) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML "
        "for OOV. Pass IPA directly via synthesize(ipa:...) when you have a higher-quality "
        "phonemizer.");
    // Loading may download the default models first and can throw. The store is published before
    // the phonemizer exists, so unload() can still reach it if a later step fails.
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_, hooks_.loader);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    // The G2P model reads its files from the default root whatever folder the manager has,
    // so that is where they are fetched.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
    // The lexicon is always fetched under the default cache root, like the G2P assets, whatever
    // directory_ holds.
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel& model = g2p();
    model.ensureModelsLoaded();

    // Only symbols the text cleaner can encode are passed to the lexicon cache. They are collected
    // from the keys of its symbol-to-index table.
    std::unordered_set<std::string> allowed;
    for (const auto& [symbol, index] : StyleTTS2TextCleaner::symbolToIndex()) allowed.insert(symbol);
    StyleTTS2Phonemizer::Lexicon lower;
    StyleTTS2Phonemizer::Lexicon caseSensitive;
    try {
        LexiconAssetCache cache;
        cache.load(lexiconFolder, allowed);
        std::tie(lower, caseSensitive) = cache.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lower.size()) +
                     " lower entries, " + std::to_string(caseSensitive.size()) +
                     " case-sensitive entries");
    } catch (const std::exception& e) {
        logger_.warning(std::string("Lexicon cache load failed (") + e.what() +
                        "); falling back to G2P-only path");
        // Clearing both maps makes a partly filled cache unusable, so every word then goes through
        // the G2P model.
        lower.clear();
        caseSensitive.clear();
    }
    // The fallback lambda captures the G2P model by reference. That model must therefore outlive
    // this phonemizer and every copy of the pointer to it.
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(
        std::move(lower), std::move(caseSensitive),
        [&model](std::string_view word) { return model.phonemize(word); });
    auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>(
        StyleTTS2Constants::nFFT, StyleTTS2Constants::winLength, StyleTTS2Constants::hopLength,
        StyleTTS2Constants::nMels, StyleTTS2Constants::melSampleRate, StyleTTS2Constants::melMean,
        StyleTTS2Constants::melStd, StyleTTS2Constants::logEps);
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        phonemizer_ = std::move(phonemizer);
        melExtractor_ = std::move(melExtractor);
        synthesizer_ = std::move(synthesizer);
    }
    // Compute-unit values outside the four listed cases keep the name "unknown" in the log line.
    std::string_view name = "unknown";
    switch (computeUnits_) {
        case platform::ml::ComputeUnits::cpuOnly:
        case platform::ml::ComputeUnits::cpuAndGPU:
        case platform::ml::ComputeUnits::all:
        case platform::ml::ComputeUnits::cpuAndNeuralEngine:
            name = platform::ml::computeUnitsName(computeUnits_);
            break;
    }
    logger_.info("StyleTTS2 ready (compute units: " + std::string(name) + ")");
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text,
                                                const fs::path& referenceAudio, std::uint64_t seed,
                                                float alpha, float beta) {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        phonemizer = phonemizer_;
    }
    // The pointer was copied under the lock, so a concurrent unload() cannot free the phonemizer
    // while phonemize() runs.
    if (!phonemizer) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = phonemizer->phonemize(text);
    return fromReference(StyleTTS2TextCleaner::encode(phonemes, true), referenceAudio, seed, alpha,
                         beta);
}

// Skips the phonemizer and encodes the given IPA string directly. The initialization check happens
// in fromReference.
std::vector<float> StyleTTS2Manager::synthesizeIPA(std::string_view ipa,
                                                   const fs::path& referenceAudio,
                                                   std::uint64_t seed, float alpha, float beta) {
    return fromReference(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, seed, alpha, beta);
}

// Takes ready token ids and only derives the style from the reference file.
std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const fs::path& referenceAudio, std::uint64_t seed,
                                                float alpha, float beta) {
    return fromReference(tokenIds, referenceAudio, seed, alpha, beta);
}

// Needs no audio decoding or mel extraction. The caller supplies a mel of referenceFrames frames
// in the layout StyleTTS2MelExtractor produces.
std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel,
                                                std::int64_t referenceFrames, std::uint64_t seed,
                                                float alpha, float beta) {
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return synthesizer->synthesize(tokenIds, referenceMel, referenceFrames, seed, alpha, beta);
}

// Decodes the file and resamples it to StyleTTS2Constants::sampleRate. Any decode or resample
// exception is rethrown as unsupportedReferenceAudio with the original message.
std::vector<float> StyleTTS2Manager::referenceSamples(const fs::path& referenceAudio) const {
    try {
        return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate), false)
            .resampleAudioFile(referenceAudio);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::unsupportedReferenceAudio(e.what());
    }
}

std::vector<float> StyleTTS2Manager::fromReference(const std::vector<std::int32_t>& tokenIds,
                                                   const fs::path& referenceAudio,
                                                   std::uint64_t seed, float alpha,
                                                   float beta) const {
    // Both pointers are copied in one locked block, so the extractor and synthesizer come from the
    // same initialization.
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        melExtractor = melExtractor_;
        synthesizer = synthesizer_;
    }
    if (!melExtractor || !synthesizer) throw StyleTTS2Error::notInitialized();
    const std::vector<float> samples = referenceSamples(referenceAudio);
    // The extractor makes one frame of padding out of nothing; a file without samples has no
    // voice to take.
    if (samples.empty()) {
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames");
    }
    const auto mel = melExtractor->compute(samples);
    // This second check covers an extractor that still yields no frames for non-empty input.
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames");
    }
    return synthesizer->synthesize(tokenIds, mel.values, mel.frames, seed, alpha, beta);
}

// Unlike fromReference, an empty decoded file gives an empty Mel here rather than an exception.
StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
    {
        std::lock_guard lock(mutex_);
        melExtractor = melExtractor_;
    }
    if (!melExtractor) throw StyleTTS2Error::notInitialized();
    const std::vector<float> samples = referenceSamples(referenceAudio);
    if (samples.empty()) return {};
    return melExtractor->compute(samples);
}

// The store is moved out and the three pointers cleared under the lock. The models are then
// released with the lock dropped, so the manager mutex is never held while the store takes its
// own. Afterwards isInitialized() is false and every call throws notInitialized until initialize()
// runs again.
void StyleTTS2Manager::unload() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        phonemizer_.reset();
        melExtractor_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace sonaveil
