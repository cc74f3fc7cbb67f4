/*
 * Runs a recurrent voice activity model over audio in fixed chunks, carrying hidden state, cell
 * state and the tail of each chunk as context into the next. Audio from files or buffers is
 * resampled and split up by processAudioSamples. processChunk shapes one chunk and compares the
 * model's probability with the configured threshold. infer and runModel fill the model inputs, run
 * the prediction and read its outputs. The model is loaded by the first two constructors or handed
 * in by the third, and is kept as a shared pointer behind modelMutex_.
 */
#include "sonaveil/streaming/vad/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ml/DictionaryFeatureProvider.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil {

using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

const std::string kModelName(ModelNames::VAD::sileroVadFile);

// Writes values into the last axis of a [1, n] array through its strides, zeroing the rest.
void fillRow(const MultiArray& array, std::span<const float> first, std::int64_t at,
             std::span<const float> second, std::int64_t secondAt) {
    // Zeroing first means any slot no span reaches stays 0. Each span is clipped to the axis end,
    // and a span starting past the end is skipped. For the audio row the context goes at 0 and the
    // chunk at contextSize, so a short context leaves zeros between them.
    float* data = array.dataAs<float>();
    const std::int64_t n = array.shape().back();
    const std::int64_t stride = array.strides().back();
    auto put = [&](std::int64_t i, float v) { data[i * stride] = v; };
    if (stride == 1) {
        std::memset(data, 0, static_cast<std::size_t>(n) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < n; ++i) put(i, 0.0f);
    }
    auto copy = [&](std::span<const float> values, std::int64_t offset) {
        const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()),
                                                          std::max<std::int64_t>(0, n - offset));
        if (count <= 0) return;
        if (stride == 1) {
            std::memcpy(data + offset, values.data(),
                        static_cast<std::size_t>(count) * sizeof(float));
        } else {
            for (std::int64_t i = 0; i < count; ++i)
                put(offset + i, values[static_cast<std::size_t>(i)]);
        }
    };
    copy(first, at);
    copy(second, secondAt);
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The named output, or the first whose lower-cased name contains it; only a multi-array counts.
std::optional<MultiArray> findOutput(const FeatureProvider& output, const std::string& name) {
    if (auto value = output.featureValue(name)) {
        if (auto array = value->multiArrayValue()) return array;
    }
    const std::string wanted = lowercased(name);
    // Once a candidate name matches, the search stops. A match that is not a multi-array gives
    // nullopt rather than trying later names.
    for (const std::string& candidate : output.featureNames()) {
        if (lowercased(candidate).find(wanted) == std::string::npos) continue;
        auto value = output.featureValue(candidate);
        if (!value) return std::nullopt;
        return value->multiArrayValue();
    }
    return std::nullopt;
}

// The first count values of a model output, read through its strides. Model outputs are
// outside input: an output of another element type or with too few values is refused.
std::vector<float> readValues(const MultiArray& array, const std::string& name,
                              std::int64_t count) {
    const auto type = array.dataType();
    if (type != MultiArrayDataType::float32 && type != MultiArrayDataType::float16 &&
        type != MultiArrayDataType::float64) {
        throw VadError::modelProcessingFailed("Output " + name + " is not a float array");
    }
    if (array.count() < count) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " +
                                              std::to_string(array.count()) + " values, expected " +
                                              std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

}  // namespace

// Blocks until download and load finish, using the default base directory. A failure throws from
// the constructor.
VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progressHandler,
                       std::stop_token stop)
    : logger_("VadManager"), config_(config), audioConverter_() {
    loadTimed(std::nullopt, progressHandler, stop);
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop)
    : logger_("VadManager"), config_(config), audioConverter_() {
    loadTimed(modelDirectory, progressHandler, stop);
}

// Does no loading and no check. A null model leaves isAvailable false and makes every processing
// call throw notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<Model> vadModel)
    : logger_("VadManager"), config_(config), audioConverter_(), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

void VadManager::loadTimed(const std::optional<std::filesystem::path>& baseDirectory,
                           const DownloadUtils::ProgressHandler& progressHandler,
                           std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    loadModel(baseDirectory, progressHandler, stop);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger_.info("VAD system initialized in " + detail::fixed(seconds, 2) + "s");
}

bool VadManager::isAvailable() const { return currentModel() != nullptr; }

// Returns a copy of the pointer taken under the lock, so a model replaced by a later load stays
// alive for an inference already using it.
std::shared_ptr<Model> VadManager::currentModel() const {
    std::lock_guard lock(modelMutex_);
    return vadModel_;
}

// Throws when the platform cannot report a data folder, so the default constructor fails instead
// of using some other path.
std::filesystem::path VadManager::defaultBaseDirectory() {
    const auto data = platform::paths::dataHome();
    if (!data) throw std::runtime_error("The user's data folder cannot be determined");
    return *data / "Sonaveil";
}

void VadManager::loadModel(const std::optional<std::filesystem::path>& baseDirectory,
                           const DownloadUtils::ProgressHandler& progressHandler,
                           std::stop_token stop) {
    const std::filesystem::path base = baseDirectory ? *baseDirectory : defaultBaseDirectory();
    // The shared loader deletes and fetches the folder once when it is missing or damaged.
    const auto models = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::vad, {kModelName}, base / "Models", config_.computeUnits, std::nullopt,
        progressHandler, stop);
    // A missing or null entry for the model file counts as a load failure even when the loader
    // itself returned normally.
    const auto it = models.find(kModelName);
    if (it == models.end() || !it->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    {
        // Published under modelMutex_, so readers see either the old model or the new one.
        std::lock_guard lock(modelMutex_);
        vadModel_ = it->second;
    }
    logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    const std::vector<float> samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const AudioConverter::PcmBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    return processAudioSamples(samples);
}

// Processes each chunkSize piece in order, passing the returned state into the next and starting
// from VadState::initial(). If chunkSize is 4096, 10000 samples give three results, the last from
// 1808 samples padded in processChunk. Empty input returns no results without touching the model.
std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        const std::size_t length = std::min<std::size_t>(chunkSize, samples.size() - start);
        VadResult result = processChunk(samples.subspan(start, length), state);
        state = result.outputState;
        results.push_back(std::move(result));
    }
    return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk,
                                   const std::optional<VadState>& inputState) {
    // Throws notInitialized before any work when no model is loaded. A missing input state becomes
    // a default-constructed VadState, whose spans runModel pads or clips to the expected lengths.
    if (!currentModel()) throw VadError::notInitialized();
    const auto started = std::chrono::steady_clock::now();
    const VadState& state = inputState ? *inputState : VadState();

    // Exactly 4096 samples: cut, or extended with the last value (zeros when empty).
    std::vector<float> shaped(chunkSize, chunk.empty() ? 0.0f : chunk.back());
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), chunkSize), shaped.begin());

    Inference inference = infer(shaped, state.hiddenState, state.cellState, state.context);

    VadResult result;
    result.probability = inference.probability;
    // A probability equal to the threshold counts as voice.
    result.isVoiceActive = inference.probability >= config_.defaultThreshold;
    result.outputState.hiddenState = std::move(inference.hiddenState);
    result.outputState.cellState = std::move(inference.cellState);
    // The next context is the last contextSize samples of the shaped chunk, so padding added to a
    // short final chunk becomes the next chunk's context.
    result.outputState.context.assign(shaped.end() - contextSize, shaped.end());
    // Measured in seconds; covers shaping, inference and the state copies.
    result.processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

VadManager::Inference VadManager::infer(std::span<const float> chunk,
                                        std::span<const float> hiddenState,
                                        std::span<const float> cellState,
                                        std::span<const float> context) {
    // Every exception from runModel, including the VadErrors it throws itself, is logged and
    // rethrown as modelProcessingFailed with the described message.
    const auto model = currentModel();
    if (!model) throw VadError::notInitialized();
    try {
        return runModel(*model, chunk, hiddenState, cellState, context);
    } catch (...) {
        const std::string description = ASRError::describe(std::current_exception());
        logger_.error("Model processing failed: " + description);
        throw VadError::modelProcessingFailed(description);
    }
}

VadManager::Inference VadManager::runModel(const Model& model, std::span<const float> chunk,
                                           std::span<const float> hiddenState,
                                           std::span<const float> cellState,
                                           std::span<const float> context) {
    // The input buffers are taken, filled and passed to prediction under stepMutex_, so two
    // concurrent calls never fill them at the same time. The outputs are read after the lock is
    // released.
    std::shared_ptr<FeatureProvider> output;
    {
        std::lock_guard step(stepMutex_);
        const MultiArray audio = memoryOptimizer_.getPooledBuffer(
            "vad_audio_input", {1, modelInputLength}, MultiArrayDataType::float32);
        const MultiArray hidden = memoryOptimizer_.getPooledBuffer(
            "vad_hidden_state", {1, stateSize}, MultiArrayDataType::float32);
        const MultiArray cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateSize},
                                                                 MultiArrayDataType::float32);
        fillRow(audio, context.first(std::min<std::size_t>(context.size(), contextSize)), 0,
                chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)), contextSize);
        // States are copied from slot 0. A state shorter than stateSize is zero-filled to that
        // length, and a longer one is clipped.
        fillRow(hidden, hiddenState, 0, {}, 0);
        fillRow(cell, cellState, 0, {}, 0);
        const platform::ml::DictionaryFeatureProvider input(
            {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        output = model.prediction(input);
    }

    // Each output is looked up by exact name or, failing that, by case-insensitive substring. A
    // missing output is logged and thrown.
    const auto probability = findOutput(*output, "vad_output");
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = findOutput(*output, "new_hidden_state");
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = findOutput(*output, "new_cell_state");
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    Inference inference;
    // Only the first value of vad_output is used as the probability. Each new state must hold at
    // least stateSize values, and only that many are kept.
    inference.probability = readValues(*probability, "vad_output", 1)[0];
    inference.hiddenState = readValues(*newHidden, "new_hidden_state", stateSize);
    inference.cellState = readValues(*newCell, "new_cell_state", stateSize);
    return inference;
}

}  // namespace sonaveil
