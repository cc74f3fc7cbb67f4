#pragma once
// The one network of the Sortformer diarizer (pre-encoder, encoder and speaker head) with the
// six input buffers it reuses on every call. Copies share the model and the buffers, so runs
// must not overlap: the diarizer runs it only under its own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

namespace sonaveil {

struct SortformerModels {
    struct MainModelOutput {
        std::vector<float> predictions;      // cache, queue, then chunk frames; 4 per frame
        std::vector<float> chunkEmbeddings;  // the chunk's frames; preEncoderDims per frame
        std::int64_t chunkLength = 0;        // valid embedding frames
    };

    std::shared_ptr<platform::ml::Model> mainModel;
    double compilationDuration = 0.0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    platform::ml::MultiArray chunkArray;
    platform::ml::MultiArray chunkLengthArray;
    platform::ml::MultiArray fifoArray;
    platform::ml::MultiArray fifoLengthArray;
    platform::ml::MultiArray spkcacheArray;
    platform::ml::MultiArray spkcacheLengthArray;

    // Allocates the input buffers for the configuration's shapes; an allocation failure is
    // DiarizerError::memoryAllocationFailed.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                     double compilationDuration);

    // A compiled model folder (".mlmodelc") is loaded as it is, with all compute units; any
    // other path is compiled first (the compiled copy is removed once loaded). The given
    // configuration is not consulted.
    static SortformerModels load(
        const SortformerConfig& config, const std::filesystem::path& mainModelPath,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

    // The configuration's variant from the model hub, below cacheDirectory (default: the
    // package's models folder), with one cache recovery of the "sortformer" folder.
    static SortformerModels loadFromHuggingFace(
        const SortformerConfig& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // Low-precision GPU accumulation; CPU and neural engine when "CI" is set, else all units.
    static platform::ml::ModelConfiguration defaultConfiguration();

    // Runs the model on one chunk (mel frames, frame-major) with the queue and cache
    // embeddings. Inputs longer than their buffer are cut; shorter ones are zero-padded.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;
};

}  // namespace sonaveil
