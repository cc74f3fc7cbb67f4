#pragma once
// Who spoke when in one whole recording: segmentation and embedding extraction run at the same
// time, joined by a chunk channel; clustering and reconstruction follow. Every operation blocks
// the calling thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerModels.hpp"
#include "sonaveil/diarization/online/DiarizationResult.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSampleSource.hpp"

namespace sonaveil {

class OfflineDiarizerManager {
  public:
    // Chunks segmented so far and the estimated chunk count.
    using ProgressCallback = std::function<void(int, int)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    // The models a run would start with; null before any were loaded.
    std::shared_ptr<const OfflineDiarizerModels> models() const;

    // Replaces the models; no warm-up.
    void initialize(OfflineDiarizerModels models);
    // Loads the models (at most one preparation at a time), with one fallback attempt, and
    // warms them up. Throws the last attempt's error or CancellationError.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       bool forceRedownload = false, std::stop_token stop = {});
    static std::filesystem::path defaultModelsDirectory();

    // Mono samples at the configured rate.
    DiarizationResult process(const std::vector<float>& audio,
                              const ProgressCallback& progressCallback = {});
    // An audio file, converted to a temporary sample file that is removed in every outcome.
    DiarizationResult process(const std::filesystem::path& audioFile,
                              const ProgressCallback& progressCallback = {});
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});

    // One segmentation prediction and one pass of the embedding stage; failures are debug lines.
    void prewarm(const OfflineDiarizerModels& models) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

  private:
    void removeRepositoryFolder(const std::filesystem::path& base,
                                const std::string& failurePrefix) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    mutable std::mutex modelsMutex_;
    std::shared_ptr<const OfflineDiarizerModels> models_;
    // Preparations run one at a time, so concurrent first runs load one set into one folder.
    std::mutex preparationMutex_;
};

}  // namespace sonaveil
