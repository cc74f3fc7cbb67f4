/*
 * Loads the Sortformer main model and runs one streaming step through it. The model comes either
 * from a local path, which is compiled first unless it is already compiled, or from the Hugging
 * Face cache via DownloadUtils. Both paths end in the private constructor, which allocates aligned
 * input arrays once. runMainModel fills those arrays with the chunk, FIFO and speaker-cache
 * contents and their lengths, calls prediction, and reads speaker predictions, chunk embeddings
 * and the embedding length back out. Each output name is tried first with an "_out" suffix and
 * then without it.
 */
#include "sonaveil/diarization/sortformer/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "diarization/sortformer/SortformerText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The model takes int32 lengths, so out-of-range values saturate instead of wrapping; for example,
// 3,000,000,000 becomes 2,147,483,647.
std::int32_t toInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<MultiArray> arrayOutput(const FeatureProvider& output, const char* name) {
    const auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Every element as a float, in row-major order.
std::optional<std::vector<float>> floatOutput(const FeatureProvider& output, const char* name) {
    const auto array = arrayOutput(output, name);
    if (!array) return std::nullopt;
    // Sized by element count, not bytes, so both branches fill exactly count() floats.
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    if (array->dataType() == MultiArrayDataType::float32 && array->isContiguous()) {
        // Fast path: a contiguous float32 array is copied as one block. Any other type or layout
        // goes element by element through value().
        std::memcpy(values.data(), array->dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(array->value(static_cast<std::int64_t>(i)));
        }
    }
    return values;
}

std::optional<std::int64_t> firstIntOutput(const FeatureProvider& output, const char* name) {
    const auto array = arrayOutput(output, name);
    if (!array || array->count() < 1) return std::nullopt;
    return static_cast<std::int64_t>(array->value(0));
}

}  // namespace

// The six input arrays are created once and reused by every runMainModel call. Their shapes are
// fixed here by chunkMelFrames, fifoLen and spkcacheLen, so a later config change does not resize
// them.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<Model> main,
                                   double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      chunkArray(memoryOptimizer->createAlignedArray(
          {1, config.chunkMelFrames(), SortformerConfig::melFeatures},
          MultiArrayDataType::float32)),
      chunkLengthArray(memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::int32)),
      fifoArray(memoryOptimizer->createAlignedArray(
          {1, config.fifoLen(), SortformerConfig::preEncoderDims}, MultiArrayDataType::float32)),
      fifoLengthArray(memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::int32)),
      spkcacheArray(memoryOptimizer->createAlignedArray(
          {1, config.spkcacheLen(), SortformerConfig::preEncoderDims},
          MultiArrayDataType::float32)),
      spkcacheLengthArray(memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::int32)) {}

SortformerModels SortformerModels::load(
    const SortformerConfig& config, const fs::path& mainModelPath,
    const std::optional<ModelConfiguration>& /*configuration*/) {
    // The configuration argument is not used; a fresh configuration with all compute units is
    // built instead.
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = Clock::now();
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::all;

    std::shared_ptr<Model> main;
    if (mainModelPath.extension() == ".mlmodelc") {
        main = Model::load(mainModelPath, configuration);
    } else {
        logger().info("Compiling main model...");
        const fs::path compiled = Model::compileModel(mainModelPath);
        // The compiled copy is only needed while loading; left in place, every load would
        // leave another one behind.
        struct RemoveCompiled {
            fs::path path;
            // The destructor runs even when Model::load throws, so the compiled copy is removed on
            // both paths. Removal errors go to ec and are ignored.
            ~RemoveCompiled() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } removeCompiled{compiled};
        main = Model::load(compiled, configuration);
    }
    logger().info("Loaded main Sortformer model");
    const double duration = secondsSince(start);
    logger().info("Models loaded in " + sortformer::fixed(duration, 2) + "s");
    return SortformerModels(config, std::move(main), duration);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    ComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    const fs::path root =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    // Without a model variant there is no bundle name to download, so loading stops before any
    // network work.
    if (!config.modelVariant()) {
        throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    }
    const std::string fileName = ModelNames::Sortformer::fileName(*config.modelVariant());
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName +
                  "...");
    auto loaded = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::sortformer, {fileName}, root, computeUnits, fileName, progressHandler, {}, logger());
    const auto found = loaded.find(fileName);
    // Either a missing entry or an empty model pointer under that name counts as failure.
    if (found == loaded.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double duration = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + sortformer::fixed(duration, 2) +
                  "s");
    return SortformerModels(config, std::move(found->second), duration);
}

ModelConfiguration SortformerModels::defaultConfiguration() {
    ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only whether CI is set matters, not its value.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all;
    return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
    const SortformerConfig& /*config*/) const {
    // Each call overwrites the shared input arrays left by the previous call, so the model always
    // sees only the current state.
    memoryOptimizer->copySamples(chunk, chunkArray, 0, true);
    memoryOptimizer->copySamples(fifo, fifoArray, 0, true);
    memoryOptimizer->copySamples(spkcache, spkcacheArray, 0, true);
    chunkLengthArray.dataAs<std::int32_t>()[0] = toInt32(chunkLength);
    fifoLengthArray.dataAs<std::int32_t>()[0] = toInt32(fifoLength);
    spkcacheLengthArray.dataAs<std::int32_t>()[0] = toInt32(spkcacheLength);

    const platform::ml::DictionaryFeatureProvider input({
        {"chunk", chunkArray},
        {"chunk_lengths", chunkLengthArray},
        {"spkcache", spkcacheArray},
        {"spkcache_lengths", spkcacheLengthArray},
        {"fifo", fifoArray},
        {"fifo_lengths", fifoLengthArray},
    });
    const auto output = mainModel->prediction(input);

    // Checks the "_out" name first and falls back to the plain name. The embedding length and the
    // embeddings below follow the same order.
    auto predictions = floatOutput(*output, "speaker_preds_out");
    if (!predictions) predictions = floatOutput(*output, "speaker_preds");
    if (!predictions) {
        throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    }
    auto length = firstIntOutput(*output, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstIntOutput(*output, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    auto embeddings = floatOutput(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) embeddings = floatOutput(*output, "chunk_pre_encoder_embs");
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    // The length is the model's claim; it must not reach past the embeddings it came with.
    const auto frames =
        static_cast<std::int64_t>(embeddings->size()) / SortformerConfig::preEncoderDims;
    // For example, if the embeddings hold 188 frames' worth of floats but the model reports 200,
    // the length returned is 188.
    return {std::move(*predictions), std::move(*embeddings),
            std::clamp<std::int64_t>(*length, 0, frames)};
}

}  // namespace sonaveil
