/*
 * Holds the lazily loaded state of one DedaduRav variant behind one mutex: the per-stage models,
 * the vocab, the repository folder, cached voice packs and the Mandarin G2P. loadIfNeeded lets one
 * leader thread download and load from disk, while concurrent callers wait on a shared LoadState
 * and get the same outcome or exception. Disk, network and model-loading work runs outside the
 * lock. Each such path records the unload counter first and stores its result only if no unload
 * happened in between, so an unload during the work is not undone. Per-stage compute units come
 * from DedaduRavComputeUnits presets.
 */
#include "sonaveil/tts/kokoro/DedaduRavModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "files/RegularFile.hpp"
#include "foundation/HubFiles.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavStageFields.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace {

std::string storeNumberText(const char* format, double value) {
    return detail::formatNumber(format, value);
}

// Uses the steady clock, so wall-clock adjustments cannot distort the load timings.
double storeMillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

const DedaduRavComputeUnits& DedaduRavComputeUnits::defaultPreset() {
    // The default preset is a value-initialized instance, built once and shared.
    static const DedaduRavComputeUnits preset{};
    return preset;
}
const DedaduRavComputeUnits& DedaduRavComputeUnits::allAne() {
    static const DedaduRavComputeUnits preset = uniform(ComputeUnits::cpuAndNeuralEngine);
    return preset;
}
const DedaduRavComputeUnits& DedaduRavComputeUnits::cpuAndGpu() {
    static const DedaduRavComputeUnits preset = uniform(ComputeUnits::cpuAndGPU);
    return preset;
}
const DedaduRavComputeUnits& DedaduRavComputeUnits::cpuOnly() {
    static const DedaduRavComputeUnits preset = uniform(ComputeUnits::cpuOnly);
    return preset;
}

DedaduRavComputeUnits DedaduRavComputeUnits::uniform(Units units) {
    // All seven stage fields get the same units.
    return {units, units, units, units, units, units, units};
}

DedaduRavComputeUnits DedaduRavComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    // Each case copies one of the cached static presets. The trailing return covers values outside
    // the enumerators.
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            return defaultPreset();
        case TtsComputeUnitPreset::allAne:
            return allAne();
        case TtsComputeUnitPreset::cpuAndGpu:
            return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly:
            return cpuOnly();
    }
    return defaultPreset();
}

DedaduRavComputeUnits::Units DedaduRavComputeUnits::forStage(DedaduRavStage stage) const {
    return detail::stageMember(*this, stage);
}

// The result of one disk load. It is built without the lock and moved into the store's fields in a
// single locked step.
struct DedaduRavModelStore::Loaded {
    std::map<DedaduRavStage, ModelPtr> models;
    DedaduRavVocab vocab;
    fs::path repo;
};

// Shared by the leader and every waiter of one load. done and error are written under mutex_
// before finished is notified, so a waking waiter sees the final outcome.
struct DedaduRavModelStore::LoadState {
    bool done = false;
    std::exception_ptr error;
    std::condition_variable finished;
};

// Without an injected loader, models load through platform::ml::Model::load. An injected loader
// replaces it for every stage model and for the g2pW classifier.
DedaduRavModelStore::DedaduRavModelStore(std::optional<fs::path> directory,
                                         DedaduRavComputeUnits computeUnits,
                                         DedaduRavVariant variant, ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& folder,
                                      const platform::ml::ModelConfiguration& configuration) {
                           return platform::ml::Model::load(folder, configuration);
                       })) {}

void DedaduRavModelStore::loadIfNeeded() {
    std::shared_ptr<LoadState> state;
    bool leader = false;
    std::uint64_t unloadsAtStart = 0;
    {
        std::unique_lock lock(mutex_);
        // Models that are present mean a load was stored, and nothing reloads until unload clears
        // them.
        if (!models_.empty()) return;
        // The first caller becomes leader and publishes a LoadState. Later callers join that state
        // instead of starting a second load.
        if (loading_) {
            state = loading_;
        } else {
            state = loading_ = std::make_shared<LoadState>();
            leader = true;
        }
        unloadsAtStart = unloads_;
        if (!leader) {
            // Waiters sleep on the leader's condition variable, and the predicate covers spurious
            // wakeups. A waiter returns without checking models_, so if an unload discarded the
            // leader's result it returns with the store still empty.
            state->finished.wait(lock, [&] { return state->done; });
            if (state->error) std::rethrow_exception(state->error);
            return;
        }
    }
    std::exception_ptr error;
    bool stored = false;
    try {
        // Runs without the lock because downloads and model loads can take long, and other store
        // calls must not block behind them.
        Loaded loaded = loadFromDisk();
        std::lock_guard lock(mutex_);
        // An unload while this load ran stands: the models stay dropped.
        if (unloads_ == unloadsAtStart) {
            models_ = std::move(loaded.models);
            vocab_ = std::move(loaded.vocab);
            repoDirectory_ = std::move(loaded.repo);
            stored = true;
        }
    } catch (...) {
        error = std::current_exception();
    }
    {
        // done, error and the loading_ reset change together under the lock. A caller arriving
        // after this starts a fresh load instead of joining a finished one.
        std::lock_guard lock(mutex_);
        state->done = true;
        state->error = error;
        loading_.reset();
    }
    // Notifying after the lock is released lets woken waiters take the lock at once.
    state->finished.notify_all();
    if (error) std::rethrow_exception(error);
    // After a stored load, the default voice pack is fetched so a first synthesis with it need not
    // download. This runs after the waiters are released, so an error here reaches only the
    // leader.
    if (stored) voicePack(std::string(defaultVoice(variant_)));
}

DedaduRavModelStore::Loaded DedaduRavModelStore::loadFromDisk() {
    Loaded loaded;
    // ensureModels downloads the repository only when a required file name is missing.
    loaded.repo = DedaduRavResourceDownloader::ensureModels(variant_, directory_);
    try {
        loaded.models = loadStageModels(loaded.repo);
    } catch (...) {
        // The presence check counts a model folder an interrupted download left half written;
        // fetching the repository again completes it (complete files are kept).
        if (!hub::isDamagedCache(std::current_exception())) throw;
        logger_.warning("A DedaduRav model in " + loaded.repo.string() +
                        " is missing files or damaged; downloading the repository again");
        const fs::path root =
            directory_ ? *directory_ : DedaduRavResourceDownloader::cacheDirectory();
        // The repository is downloaded into the same root that ensureModels used, and the stages
        // are loaded once more. A second failure propagates uncaught.
        DownloadUtils::downloadRepo(repo(variant_), root, std::nullopt, {}, {});
        loaded.models = loadStageModels(loaded.repo);
    }
    // The vocab loads after the models, so a missing vocab.json is reported only after every stage
    // model has loaded.
    loaded.vocab = DedaduRavVocab::load(loaded.repo / "vocab.json");
    logger_.info("Loaded vocab (" + std::to_string(loaded.vocab.map().size()) + " entries)");
    return loaded;
}

std::map<DedaduRavStage, DedaduRavModelStore::ModelPtr> DedaduRavModelStore::loadStageModels(
    const fs::path& repo) {
    logger_.info("Loading 7 DedaduRav CoreML models from " + repo.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    std::map<DedaduRavStage, ModelPtr> models;
    // A throw at any stage discards the models already loaded in this call, since they exist only
    // in the local map.
    for (const DedaduRavStage stage : allDedaduRavStages()) {
        const std::string bundle(modelFileName(stage));
        const fs::path url = repo / bundle;
        std::error_code ec;
        // A missing bundle is reported by its file name before the loader is tried.
        if (!fs::exists(url, ec)) throw RavareDerIduzi::modelNotLoaded(bundle);
        platform::ml::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.forStage(stage);
        // Low-precision GPU accumulation is allowed for every stage, whatever its compute units.
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto modelStart = std::chrono::steady_clock::now();
        ModelPtr model = loader_(url, configuration);
        // A loader that returns null gets the same not-loaded error as a missing file.
        if (!model) throw RavareDerIduzi::modelNotLoaded(bundle);
        models.emplace(stage, std::move(model));
        logger_.info("  loaded " + bundle + " in " +
                     storeNumberText("%.0f", storeMillisecondsSince(modelStart)) + " ms");
    }
    logger_.info("All 7 DedaduRav models loaded in " +
                 storeNumberText("%.2f", storeMillisecondsSince(start) / 1000.0) + "s");
    return models;
}

DedaduRavModelStore::ModelPtr DedaduRavModelStore::model(DedaduRavStage stage) const {
    // Unlike loadedModel, which returns null, this throws when the stage is absent.
    ModelPtr found = loadedModel(stage);
    if (!found) throw RavareDerIduzi::modelNotLoaded(std::string(modelFileName(stage)));
    return found;
}

DedaduRavModelStore::ModelPtr DedaduRavModelStore::loadedModel(DedaduRavStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    return found == models_.end() ? nullptr : found->second;
}

DedaduRavVocab DedaduRavModelStore::vocab() const {
    auto loaded = loadedVocab();
    if (!loaded) throw RavareDerIduzi::modelNotLoaded("vocab.json");
    // Moves out of the local copy; the stored vocab is untouched.
    return std::move(*loaded);
}

std::optional<DedaduRavVocab> DedaduRavModelStore::loadedVocab() const {
    std::lock_guard lock(mutex_);
    return vocab_;
}

std::shared_ptr<const DedaduRavVoicePack> DedaduRavModelStore::voicePack(const std::string& name) {
    fs::path repo;
    std::uint64_t unloadsAtStart = 0;
    {
        std::lock_guard lock(mutex_);
        // A cached pack is returned under the lock. Otherwise the repository path is copied so the
        // fetch can run unlocked.
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) {
            return found->second;
        }
        // Voice packs need the repository folder, which only a stored load sets.
        if (!repoDirectory_)
            throw RavareDerIduzi::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
        unloadsAtStart = unloads_;
    }
    // Runs without the lock. If another call cached the same name meanwhile, emplace keeps that
    // entry, and this caller still returns the pack it read.
    const fs::path file = DedaduRavResourceDownloader::ensureVoicePack(name, repo, variant_);
    auto pack = std::make_shared<const DedaduRavVoicePack>(DedaduRavVoicePack::contentsOf(file));
    {
        std::lock_guard lock(mutex_);
        // A pack read across an unload is returned but not cached, so it cannot refill a cleared
        // store.
        if (unloads_ == unloadsAtStart) voicePacks_.emplace(name, pack);
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool DedaduRavModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // Loaded means one model for each stage plus a vocab. During a load, or after an unload, this
    // is false.
    return models_.size() == allDedaduRavStages().size() && vocab_.has_value();
}

MandarinG2P DedaduRavModelStore::mandarinG2P() {
    fs::path repo;
    std::uint64_t unloadsAtStart = 0;
    {
        std::lock_guard lock(mutex_);
        // Returns a copy of the cached G2P.
        if (mandarinG2P_) return *mandarinG2P_;
        // Only the Mandarin variant carries these assets.
        if (variant_ != DedaduRavVariant::mandarin) {
            throw RavareDerIduzi::inputProcessingFailed(
                "Mandarin G2P requested on a non-mandarin store");
        }
        if (!repoDirectory_) {
            throw RavareDerIduzi::modelNotLoaded("Mandarin G2P (repo not initialized)");
        }
        repo = *repoDirectory_;
        unloadsAtStart = unloads_;
    }
    // The pinyin dictionaries are required, so a failure fetching or loading them propagates to
    // the caller.
    const fs::path g2pFolder = DedaduRavResourceDownloader::ensureMandarinG2PAssets(repo);
    MandarinPinyinDict dict =
        MandarinPinyinDict::load(g2pFolder / DedaduRavConstants::pinyinSingleFile,
                                 g2pFolder / DedaduRavConstants::pinyinPhrasesFile);
    std::optional<MandarinJiebaHmm> jieba;
    // The jieba HMM is optional. Missing assets give nullopt and a parse failure is only logged;
    // both leave the G2P without HMM segmentation.
    if (const auto jiebaFolder = DedaduRavResourceDownloader::ensureJiebaHmmAssets(repo)) {
        try {
            MandarinJiebaHmmTables tables = MandarinJiebaHmmTables::load(*jiebaFolder);
            logger_.info("Loaded jieba HMM tables (emit chars=" +
                         std::to_string(tables.emit().size()) + ")");
            jieba.emplace(std::move(tables));
        } catch (const std::exception& e) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + e.what() +
                            "); HMM segmentation disabled.");
        }
    }
    // g2pW is optional too, and a null model leaves the G2P dictionary-only.
    std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwModel(repo);
    // The counts are read before dict is moved into the G2P, since a moved-from dict cannot be
    // relied on.
    const std::size_t phrases = dict.phrases().size();
    const std::size_t singles = dict.singles().size();
    const bool hasJieba = jieba.has_value();
    MandarinG2P built(std::move(dict), std::move(jieba), g2pw);
    {
        std::lock_guard lock(mutex_);
        // The current custom lexicon is applied under the lock, so a setMandarinCustomLexicon call
        // made during the unlocked build is not lost.
        built.setCustomLexicon(mandarinCustomLexicon_);
        // The G2P is cached only if no unload intervened and no other caller cached one first.
        // This caller returns the one it built either way.
        if (unloads_ == unloadsAtStart && !mandarinG2P_) mandarinG2P_ = built;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" +
                 std::to_string(singles) + ", jieba=" + (hasJieba ? "true" : "false") +
                 ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return built;
}

std::shared_ptr<MandarinG2pwModel> DedaduRavModelStore::loadG2pwModel(
    const fs::path& repoDirectory) {
    const auto folder = DedaduRavResourceDownloader::ensureG2pwAssets(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer(*folder / DedaduRavConstants::g2pwVocabFile);
        platform::files::RegularFile catalogFile(*folder / DedaduRavConstants::polyphonicCharsFile);
        MandarinPolyphoneCatalog catalog(catalogFile.readAll());
        platform::ml::ModelConfiguration configuration;
        // The classifier is small and always suits the neural engine, whatever the stages use.
        configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
        ModelPtr model = loader_(*folder / DedaduRavConstants::g2pwModelFile, configuration);
        if (!model)
            throw RavareDerIduzi::modelNotLoaded(std::string(DedaduRavConstants::g2pwModelFile));
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer),
                                                   std::move(catalog), 512);
    } catch (const std::exception& e) {
        // Any failure, including a null model, degrades to dictionary-only G2P instead of failing
        // Mandarin synthesis.
        logger_.info(std::string("g2pW load failed (") + e.what() +
                     ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void DedaduRavModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // The lexicon is stored so a G2P built later picks it up. It is copied here because the
    // original is moved into the live G2P next.
    mandarinCustomLexicon_ = lexicon;
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(std::move(lexicon));
}

MandarinCustomLexicon DedaduRavModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

// Clears everything loaded and bumps the counter, so in-flight loads, voice-pack fetches and G2P
// builds discard their results. The custom lexicon survives an unload.
void DedaduRavModelStore::unload() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    ++unloads_;
}

std::optional<fs::path> DedaduRavModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace sonaveil
