/*
 * Finds, downloads and loads the StyleTTS2 model bundles, together with the G2P and lexicon assets
 * the phonemizer needs. The StyleTTS2ResourceDownloader functions check for files in a cache
 * folder and fetch only when something is absent. They wrap download errors as downloadFailed.
 * StyleTTS2ModelStore loads the fixed list of default models into defaults_ through a replaceable
 * loader, choosing compute units per model. When a longer input asks for it, it also loads and
 * caches bert and sampler models sized for larger token buckets. loadIfNeeded() must run first: it
 * records the repository folder that bucket loading relies on. One reload follows a download when
 * a load failure looks like a damaged cache.
 */
#include "sonaveil/tts/styletts2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "foundation/HubFiles.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/ModelRegistry.hpp"
#include "sonaveil/foundation/Repo.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace StyleTTS2ResourceDownloader {
namespace {

const AppLogger& downloaderLogger() {
    static const AppLogger logger("StyleTTS2ResourceDownloader");
    return logger;
}

// Uses the error_code overload, so a path that cannot be checked counts as absent instead of
// throwing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

fs::path rootOf(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

constexpr const char* kLexiconFile = "us_lexicon_cache.json";

}  // namespace

// Creates the folder when it is missing. A filesystem failure there propagates as an exception.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::baseDirectory() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

fs::path ensureModels(const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = rootOf(directory);
    const fs::path repo = root / folderName(Repo::styletts2);
    bool complete = true;
    // The cache counts as complete only when every default model name exists under the repository
    // folder. Their contents are not checked here.
    for (const char* name : StyleTTS2ModelStore::defaultModelNames) complete = complete && present(repo / name);
    if (complete) {
        downloaderLogger().info("StyleTTS2 default models found in cache at " + repo.string());
        return repo;
    }
    downloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        // The whole repository is fetched into the root. The repository folder is then returned,
        // on the assumption that the download placed it there.
        DownloadUtils::downloadRepo(Repo::styletts2, root, std::nullopt, {}, progressHandler);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(e.what());
    }
    return repo;
}

void ensureG2PAssets(const std::optional<fs::path>& directory,
                     const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = rootOf(directory);
    const fs::path assets = root / folderName(Repo::kokoro);
    // All three G2P files must be present. If any one is missing, the "g2p-only" download runs.
    if (present(assets / std::string(ModelNames::G2P::encoderFile)) &&
        present(assets / std::string(ModelNames::G2P::decoderFile)) &&
        present(assets / std::string(ModelNames::G2P::vocabularyFile))) {
        return;
    }
    downloaderLogger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + e.what());
    }
}

// Ignores any custom directory and always uses the default cache root. It returns the folder, not
// the file, because the lexicon loader takes a folder.
fs::path ensureLexiconCache() {
    const fs::path folder = defaultCacheRoot() / folderName(Repo::kokoro);
    fs::create_directories(folder);
    const fs::path file = folder / kLexiconFile;
    if (present(file)) return folder;
    try {
        AssetDownloader::Descriptor descriptor;
        descriptor.description = kLexiconFile;
        descriptor.remoteURL =
            ModelRegistry::resolveURL(remotePath(Repo::kokoro), hub::percentEncodePath(kLexiconFile));
        descriptor.destinationURL = file;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data();
        // byteLimit caps how much the download may write.
        descriptor.byteLimit = lexiconByteLimit;
        AssetDownloader::ensure(descriptor, *DownloadUtils::sharedSession(), downloaderLogger());
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(std::string(kLexiconFile) + ": " + e.what());
    }
    return folder;
}

// Resolves the bundle names a bucket needs. An empty set means the bucket is unknown and raises
// noBucketAvailable.
void ensureBucketModels(int bucket, const fs::path& repoDirectory) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::requiredModels(bucket);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(bucket);
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        if (!present(repoDirectory / name)) missing.push_back(name);
    }
    if (missing.empty()) return;
    downloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(bucket) + " (" +
                            std::to_string(missing.size()) + " bundles)");
    // Missing bundles are fetched one by one. The first failure stops the loop, and bundles
    // fetched before it stay on disk.
    for (const std::string& name : missing) {
        try {
            DownloadUtils::downloadSubdirectory(Repo::styletts2, name, repoDirectory);
        } catch (const std::exception& e) {
            throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(bucket) + " bundle " +
                                                 name + " \u2014 " + e.what());
        }
    }
}

}  // namespace StyleTTS2ResourceDownloader

namespace {

// For example, sampler true and bucket 512 give "fused_diffusion_sampler_fp16_t512.mlmodelc", and
// sampler false gives "bert_fp16_t512.mlmodelc".
std::string bucketName(bool sampler, int bucket) {
    return std::string(sampler ? "fused_diffusion_sampler_fp16" : "bert_fp16") + "_t" +
           std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory,
                                         ComputeUnits computeUnits, ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& folder,
                                      const platform::ml::ModelConfiguration& configuration) {
                           return platform::ml::Model::load(folder, configuration);
                       })) {}

// A cpuOnly store forces every model onto the CPU. Otherwise default models 0, 4, 5 and 7 are
// pinned to the CPU, model 2 gets CPU and GPU, and model 6 gets CPU and Neural Engine. Any other
// name, including every bucket bundle, gets all units.
ComputeUnits StyleTTS2ModelStore::computeUnitsFor(const std::string& name, ComputeUnits storeUnits) {
    if (storeUnits == ComputeUnits::cpuOnly) return ComputeUnits::cpuOnly;
    if (name == defaultModelNames[0] || name == defaultModelNames[4] ||
        name == defaultModelNames[5] || name == defaultModelNames[7]) {
        return ComputeUnits::cpuOnly;
    }
    if (name == defaultModelNames[2]) return ComputeUnits::cpuAndGPU;
    if (name == defaultModelNames[6]) return ComputeUnits::cpuAndNeuralEngine;
    return ComputeUnits::all;  // bert and diffusion sampler, default and bucket ones
}

// damaged is an output for the retry in the caller. A missing folder sets it to true, and a loader
// exception sets it from hub::isDamagedCache. A loader that returns null leaves it untouched, so
// that failure is never retried.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::loadModel(const std::string& name,
                                                             const fs::path& folder,
                                                             bool& damaged) const {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnitsFor(name, computeUnits_);
    const fs::path url = folder / name;
    std::error_code ec;
    if (!fs::exists(url, ec)) {
        damaged = true;
        throw StyleTTS2Error::modelFileNotFound(name);
    }
    ModelPtr model;
    try {
        model = loader_(url, configuration);
    } catch (const std::exception& e) {
        damaged = hub::isDamagedCache(std::current_exception());
        throw StyleTTS2Error::corruptedModel(name, e.what());
    }
    if (!model) throw StyleTTS2Error::corruptedModel(name, "no model");
    logger_.info("Loaded " + name);
    return model;
}

// Models load in index order and each is published as soon as it loads. A failure part way leaves
// the earlier ones in defaults_.
void StyleTTS2ModelStore::loadDefaults(const fs::path& repo, bool& damaged) {
    for (std::size_t i = 0; i < defaultModelNames.size(); ++i) {
        ModelPtr model = loadModel(defaultModelNames[i], repo, damaged);
        std::lock_guard lock(mutex_);
        defaults_[i] = std::move(model);
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        bool all = true;
        // Returns early only when all eight defaults are loaded, so a partial load from an earlier
        // failure is completed on the next call.
        for (const ModelPtr& model : defaults_) all = all && model != nullptr;
        if (all) return;
    }
    const fs::path repo = StyleTTS2ResourceDownloader::ensureModels(directory_);
    {
        std::lock_guard lock(mutex_);
        // Stored before loading, so bucketModel() and repositoryDirectory() work once this point
        // is passed, even if a load below fails.
        repoDirectory_ = repo;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    bool damaged = false;
    try {
        loadDefaults(repo, damaged);
    } catch (const StyleTTS2Error& e) {
        if (!damaged) throw;
        // An interrupted download leaves model folders that pass the presence test but lack
        // files; the repository download fetches only what is missing, then one more load.
        logger_.warning(std::string("StyleTTS2 model folder incomplete (") + e.what() +
                        "); downloading the missing files again");
        try {
            // repo is root/<repository folder>, so its parent is the root the repository download
            // expects. If the second loadDefaults fails, its exception propagates.
            DownloadUtils::downloadRepo(Repo::styletts2, repo.parent_path());
        } catch (const std::exception& download) {
            throw StyleTTS2Error::downloadFailed(download.what());
        }
        loadDefaults(repo, damaged);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("StyleTTS2 default models loaded in " + detail::fixed(elapsed) + "s");
}

// Throws notInitialized for a slot that was never loaded or was cleared by unload().
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::required(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (!defaults_[index]) throw StyleTTS2Error::notInitialized();
    return defaults_[index];
}

// The indices of these accessors must match the order of defaultModelNames and the indices used in
// computeUnitsFor.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::textEncoder() const { return required(0); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bert() const { return required(1); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::refEncoder() const { return required(2); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::fusedDiffusionSampler() const { return required(3); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::durationPredictor() const { return required(4); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::fusedF0nHarSource() const { return required(5); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::decoderPre() const { return required(6); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::decoderUpsample() const { return required(7); }

// Returns the first tokenBuckets entry that is at least tokenCount. For example, with entries 128,
// 256 and 512, a count of 300 gives 512. A count above every entry throws noBucketAvailable.
int StyleTTS2ModelStore::bucket(std::int64_t tokenCount) {
    for (const int length : StyleTTS2Constants::tokenBuckets) {
        if (length >= tokenCount) return length;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, false);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, true);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, bool sampler) {
    // Short inputs reuse the default bert (slot 1) or fused sampler (slot 3) instead of a bucket
    // model.
    if (tokenCount <= StyleTTS2Constants::defaultTokenLength) return required(sampler ? 3 : 1);
    const int length = bucket(tokenCount);
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        auto& models = sampler ? bucketSamplerModels_ : bucketBertModels_;
        if (const auto found = models.find(length); found != models.end()) return found->second;
        // Bucket loading needs the repository folder recorded by loadIfNeeded().
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        repo = *repoDirectory_;
    }
    // The lock is released for the download and the load. The cache entry is written afterwards,
    // and the last writer for a length wins.
    StyleTTS2ResourceDownloader::ensureBucketModels(length, repo);
    const std::string name = bucketName(sampler, length);
    bool damaged = false;
    ModelPtr model;
    try {
        model = loadModel(name, repo, damaged);
    } catch (const StyleTTS2Error& e) {
        if (!damaged) throw;
        logger_.warning(std::string("StyleTTS2 bucket bundle incomplete (") + e.what() +
                        "); downloading the missing files again");
        try {
            // Only this one bundle is downloaded again before the single retry. If the retry
            // fails, its exception propagates.
            DownloadUtils::downloadSubdirectory(Repo::styletts2, name, repo);
        } catch (const std::exception& download) {
            throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(length) + " bundle " +
                                                 name + " \u2014 " + download.what());
        }
        model = loadModel(name, repo, damaged);
    }
    std::lock_guard lock(mutex_);
    (sampler ? bucketSamplerModels_ : bucketBertModels_)[length] = model;
    return model;
}

fs::path StyleTTS2ModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// Drops every loaded model but keeps repoDirectory_. Bucket lengths above the default can
// therefore load again, while default models throw notInitialized until loadIfNeeded() runs.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    for (ModelPtr& model : defaults_) model.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonaveil
