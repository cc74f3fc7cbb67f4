#pragma once
// The StyleTTS2 models: eight default models loaded together ("styletts2" below the models
// root), and bucket models (bert and diffusion sampler for 64, 128 or 256 tokens) fetched and
// loaded on first demand. Models are handed out as shared pointers; the store's lock is never
// held across a download, a load or a prediction.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

namespace sonaveil {

namespace StyleTTS2ResourceDownloader {
// The largest lexicon file accepted.
inline constexpr std::uint64_t lexiconByteLimit = std::uint64_t{64} << 20;

// "Models" in the synthesis cache folder, created when missing.
std::filesystem::path defaultCacheRoot();
// root/"styletts2", downloaded unless all eight default models are there. Throws
// StyleTTS2Error (downloadFailed) or the file system's error.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// The English G2P files in root/"kokoro".
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadUtils::ProgressHandler& progressHandler = {});
// The default root's "kokoro" folder, holding "us_lexicon_cache.json" (fetched when missing,
// at most lexiconByteLimit bytes).
std::filesystem::path ensureLexiconCache();
// Both bundles of a bucket in the repository folder. Throws noBucketAvailable for a length
// other than 64, 128 or 256, downloadFailed for a failed fetch.
void ensureBucketModels(int bucket, const std::filesystem::path& repoDirectory);
}  // namespace StyleTTS2ResourceDownloader

class StyleTTS2ModelStore {
  public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using ModelLoader = std::function<ModelPtr(const std::filesystem::path& folder,
                                               const platform::ml::ModelConfiguration&)>;
    // The default models in load order.
    static constexpr std::array<const char*, 8> defaultModelNames = {
        "text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
        "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
        "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
        "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc",
    };

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory,
                        platform::ml::ComputeUnits computeUnits, ModelLoader loader = {});
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Downloads what is missing and loads the eight default models; does nothing when all
    // eight are loaded. A model found damaged gets one more repository download and load.
    void loadIfNeeded();

    // The loaded default model; StyleTTS2Error (notInitialized) when absent.
    ModelPtr textEncoder() const;
    ModelPtr bert() const;
    ModelPtr refEncoder() const;
    ModelPtr fusedDiffusionSampler() const;
    ModelPtr durationPredictor() const;
    ModelPtr fusedF0nHarSource() const;
    ModelPtr decoderPre() const;
    ModelPtr decoderUpsample() const;

    // The default model below 58 tokens, else the bucket's, fetched and loaded on first use.
    ModelPtr bertModel(std::int64_t tokenCount);
    ModelPtr samplerModel(std::int64_t tokenCount);
    // The first bucket not below the count; noBucketAvailable above 256.
    static int bucket(std::int64_t tokenCount);
    std::filesystem::path repositoryDirectory() const;
    void unload();

    // The compute units the model gets under the store's setting.
    static platform::ml::ComputeUnits computeUnitsFor(const std::string& name,
                                                      platform::ml::ComputeUnits storeUnits);

  private:
    ModelPtr bucketModel(std::int64_t tokenCount, bool sampler);
    ModelPtr required(std::size_t index) const;
    // Throws StyleTTS2Error; `damaged` tells whether the folder looked missing or corrupt.
    ModelPtr loadModel(const std::string& name, const std::filesystem::path& folder,
                       bool& damaged) const;
    void loadDefaults(const std::filesystem::path& repo, bool& damaged);

    AppLogger logger_{"StyleTTS2ModelStore"};
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    ModelLoader loader_;

    mutable std::mutex mutex_;  // the fields below
    std::array<ModelPtr, 8> defaults_;
    std::map<int, ModelPtr> bucketBertModels_;
    std::map<int, ModelPtr> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonaveil
