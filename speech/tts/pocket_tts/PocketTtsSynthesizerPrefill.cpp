/*
 * Builds and advances the transformer's key/value cache, where a KVCacheState holds one cache
 * tensor and one position array per layer. A cache is loaded from a voice snapshot, created empty,
 * or filled by one cond_step call for bos_before_voice and one per voice prompt row. Text
 * embedding rows are then appended with one cond step each. runFlowLMStep sends the same per-layer
 * inputs to produce the transformer output and EOS logit for one generated frame. Every model call
 * passes all layers as "cacheN"/"positionN" inputs and replaces them from the outputs.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil::PocketTtsSynthesizer {

namespace {

using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheLength;  // 512 positions
constexpr std::int64_t kHalf = 16 * 64;                                // floats per position
constexpr std::int64_t kWidth = PocketTtsConstants::embeddingDim;      // 1024

// This is its own static instance, separate from the generation logger, though it uses the same
// name.
const AppLogger& prefillLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

// The layout is two halves of kCapacity positions with kHalf floats each. The second half starts
// kCapacity * kHalf floats in, and the snapshot loader writes at that offset.
MultiArray emptyCache() {
    return MultiArray({2, 1, kCapacity, 16, 64}, MultiArrayDataType::float32);
}

MultiArray positionArray(float value) {
    MultiArray position({1}, MultiArrayDataType::float32);
    position.dataAs<float>()[0] = value;
    return position;
}

// The layer count comes from the cache keys, and any extra layers in the state are ignored.
void addLayerInputs(std::map<std::string, FeatureValue>& inputs, const KVCacheState& state,
                    std::size_t layers, const char* model) {
    // The models take every layer at once; a state of fewer layers would leave inputs unset.
    if (state.caches.size() < layers || state.positions.size() < layers) {
        throw PocketTTSError::processingFailed(
            std::string(model) + " needs " + std::to_string(layers) + " layers, the cache holds " +
            std::to_string(std::min(state.caches.size(), state.positions.size())));
    }
    for (std::size_t i = 0; i < layers; ++i) {
        // emplace does not overwrite, so these keys never replace inputs that are already present.
        inputs.emplace("cache" + std::to_string(i), state.caches[i]);
        inputs.emplace("position" + std::to_string(i), state.positions[i]);
    }
}

// Throws the given message when the key is absent or is not a multi-array.
MultiArray takeOutput(Model::Features& outputs, const std::string& key, const std::string& missing) {
    const auto found = outputs.find(key);
    MultiArray* array = found == outputs.end() ? nullptr : found->second.multiArray();
    if (array == nullptr) throw PocketTTSError::processingFailed(missing);
    return *array;
}

// The layers' new arrays, taken only once every one is there.
void takeLayerOutputs(Model::Features& outputs, KVCacheState& state,
                      const std::vector<std::string>& cacheKeys,
                      const std::vector<std::string>& positionKeys, const std::string& model) {
    // Every output is gathered before any is stored, so a missing one throws and leaves the state
    // as it was.
    std::vector<MultiArray> caches;
    std::vector<MultiArray> positions;
    for (std::size_t i = 0; i < cacheKeys.size(); ++i) {
        caches.push_back(
            takeOutput(outputs, cacheKeys[i], "Missing " + model + " cache output: " + cacheKeys[i]));
        const std::string positionKey = i < positionKeys.size() ? positionKeys[i] : std::string();
        positions.push_back(takeOutput(outputs, positionKey,
                                       "Missing " + model + " position output: " + positionKey));
    }
    for (std::size_t i = 0; i < caches.size(); ++i) {
        // Indexing assumes the state has at least cacheKeys.size() layers, which addLayerInputs
        // checks before the model call.
        state.caches[i] = std::move(caches[i]);
        state.positions[i] = std::move(positions[i]);
    }
}

// Each row must be exactly kWidth floats long, because the rows are fed whole to cond_step.
void checkRows(const std::vector<std::vector<float>>& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (static_cast<std::int64_t>(rows[r].size()) != kWidth) {
            throw PocketTTSError::processingFailed("text embedding row " + std::to_string(r) +
                                                   " has " + std::to_string(rows[r].size()) +
                                                   " floats, expected " + std::to_string(kWidth));
        }
    }
}

}  // namespace

KVCacheState KVCacheState::deepCopy() const {
    KVCacheState copy;
    copy.caches.reserve(caches.size());
    copy.positions.reserve(positions.size());
    // Every array is cloned, keeping the same layer count and order.
    for (const MultiArray& cache : caches) copy.caches.push_back(cache.clone());
    for (const MultiArray& position : positions) copy.positions.push_back(position.clone());
    return copy;
}

// Reports layer 0's position for logging.
long long KVCacheState::shownPosition() const {
    if (positions.empty() || positions[0].count() < 1) return 0;
    const double position = positions[0].value(0);
    // Non-finite values, and values of magnitude 9e18 or more, give 0 so the cast to long long
    // stays in range.
    return std::isfinite(position) && std::fabs(position) < 9.0e18
               ? static_cast<long long>(position)
               : 0;
}

// A layer count of zero or less gives an empty state.
KVCacheState makeKVCacheState(std::int64_t layerCount) {
    KVCacheState state;
    for (std::int64_t i = 0; i < layerCount; ++i) {
        state.caches.push_back(emptyCache());
        state.positions.push_back(positionArray(0.0f));
    }
    return state;
}

// Loads a voice snapshot. Each layer's flat data must hold s positions for both halves, s * 2 *
// kHalf floats in all.
KVCacheState makeKVCacheState(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layerCount) {
    const auto layers = static_cast<std::int64_t>(snapshot.layers.size());
    if (layers != layerCount) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " +
                                               std::to_string(layers) + " != model layer count " +
                                               std::to_string(layerCount));
    }
    const std::int64_t s = snapshot.cacheSeqLen;
    if (s > kCapacity || s < 0) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) +
                                               " exceeds model capacity " +
                                               std::to_string(kCapacity));
    }
    KVCacheState state;
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        const auto count = static_cast<std::int64_t>(layer.cache.size());
        if (count != s * 2 * kHalf) {
            throw PocketTTSError::processingFailed(
                "voice snapshot layer " + std::to_string(i) + " has " + std::to_string(count) +
                " floats, expected " + std::to_string(s * 2 * kHalf));
        }
        MultiArray cache = emptyCache();
        float* data = cache.dataAs<float>();
        // The first s * kHalf floats fill positions 0 to s-1 of the first half, and the rest go to
        // the same positions of the second half. For s = 10, these are floats 0 to 10239 and then
        // floats from kCapacity * kHalf on.
        const auto half = static_cast<std::size_t>(s * kHalf);
        if (half > 0) {
            std::memcpy(data, layer.cache.data(), half * sizeof(float));
            std::memcpy(data + kCapacity * kHalf, layer.cache.data() + half, half * sizeof(float));
        }
        state.caches.push_back(std::move(cache));
        // The position comes from the layer's stored offset, not from s.
        state.positions.push_back(positionArray(static_cast<float>(layer.offset)));
    }
    return state;
}

MultiArray makeEmbeddingArray(const std::vector<float>& values, std::int64_t offset,
                              std::int64_t count) {
    const auto size = static_cast<std::int64_t>(values.size());
    // This is written as count > size - offset so the bound check cannot overflow the way offset +
    // count could.
    if (offset < 0 || count < 0 || offset > size || count > size - offset) {
        throw PocketTTSError::processingFailed(
            "embedding range " + std::to_string(offset) + "+" + std::to_string(count) +
            " outside " + std::to_string(size) + " floats");
    }
    // The result has shape [1, 1, count].
    MultiArray array({1, 1, count}, MultiArrayDataType::float32);
    if (count > 0) {
        std::memcpy(array.dataAs<float>(), values.data() + offset,
                    static_cast<std::size_t>(count) * sizeof(float));
    }
    return array;
}

// One conditioning vector advances every layer's cache once.
void runCondStep(const MultiArray& conditioning, KVCacheState& state, const Model& model,
                 const std::vector<std::string>& cacheKeys,
                 const std::vector<std::string>& positionKeys) {
    std::map<std::string, FeatureValue> inputs = {{"conditioning", conditioning}};
    addLayerInputs(inputs, state, cacheKeys.size(), "cond_step");
    Model::Features outputs =
        model.predictionFeatures(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
    takeLayerOutputs(outputs, state, cacheKeys, positionKeys, "cond_step");
}

FlowLMStepResult runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmbedding,
                               KVCacheState& state, const Model& model,
                               const PocketTtsLayerKeys& layerKeys) {
    // The optional keys are checked before any model call.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
        throw PocketTTSError::processingFailed(
            "flowlm_step layer keys missing transformer/eos outputs");
    }
    std::map<std::string, FeatureValue> inputs = {{"sequence", sequence}, {"bos_emb", bosEmbedding}};
    addLayerInputs(inputs, state, layerKeys.cacheKeys.size(), "flowlm_step");
    Model::Features outputs =
        model.predictionFeatures(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
    FlowLMStepResult result{
        takeOutput(outputs, *layerKeys.transformerOut, "Missing flowlm_step transformer output"), 0};
    const MultiArray logit =
        takeOutput(outputs, *layerKeys.eosLogit, "Missing flowlm_step EOS logit");
    if (logit.count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    result.eosLogit = static_cast<float>(logit.value(0));
    // The layers are taken last, so a missing transformer or EOS output throws with the state
    // unchanged.
    takeLayerOutputs(outputs, state, layerKeys.cacheKeys, layerKeys.positionKeys, "flowlm_step");
    return result;
}

// There are three cases. A snapshot is loaded with no model calls, a voice with no prompt gives an
// empty cache at position 0, and otherwise bos_before_voice runs, followed by each prompt row.
KVCacheState prefillVoice(const PocketTtsVoiceData& voiceData,
                          const std::optional<std::vector<float>>& bosBeforeVoice,
                          const Model& condModel, const std::vector<std::string>& cacheKeys,
                          const std::vector<std::string>& positionKeys) {
    const auto layers = static_cast<std::int64_t>(cacheKeys.size());
    if (voiceData.cacheSnapshot) return makeKVCacheState(*voiceData.cacheSnapshot, layers);
    KVCacheState state = makeKVCacheState(layers);
    if (voiceData.promptLength <= 0) return state;
    if (!bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
            "language pack to get constants_bin/bos_before_voice.bin (added in the Sonaveil #592 "
            "fix).");
    }
    if (static_cast<std::int64_t>(bosBeforeVoice->size()) != kWidth) {
        throw PocketTTSError::processingFailed("bos_before_voice has " +
                                               std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(kWidth));
    }
    // Rows are read by position; a prompt of another size would be read past its end or cut.
    if (voiceData.promptLength > static_cast<std::int64_t>(voiceData.audioPrompt.size()) / kWidth ||
        static_cast<std::int64_t>(voiceData.audioPrompt.size()) != voiceData.promptLength * kWidth) {
        throw PocketTTSError::processingFailed(
            "voice audio prompt has " + std::to_string(voiceData.audioPrompt.size()) +
            " floats, expected " + std::to_string(voiceData.promptLength) + " x " +
            std::to_string(kWidth));
    }
    // Order sets the cache positions: bos takes the first one and the prompt rows follow in order.
    runCondStep(makeEmbeddingArray(*bosBeforeVoice, 0, kWidth), state, condModel, cacheKeys,
                positionKeys);
    for (std::int64_t r = 0; r < voiceData.promptLength; ++r) {
        runCondStep(makeEmbeddingArray(voiceData.audioPrompt, r * kWidth, kWidth), state, condModel,
                    cacheKeys, positionKeys);
    }
    return state;
}

void appendTextRows(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                    const Model& condModel, const std::vector<std::string>& cacheKeys,
                    const std::vector<std::string>& positionKeys) {
    // All rows are checked before any step, so a bad row fails without advancing the state.
    checkRows(textEmbeddings);
    for (const std::vector<float>& row : textEmbeddings) {
        runCondStep(makeEmbeddingArray(row, 0, kWidth), state, condModel, cacheKeys, positionKeys);
    }
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const Model& condModel, const std::vector<std::string>& cacheKeys,
                            const std::vector<std::string>& positionKeys) {
    checkRows(textEmbeddings);  // before any step
    // The voice fills the cache first, so the text rows land at the positions right after it.
    KVCacheState state = prefillVoice(voiceData, bosBeforeVoice, condModel, cacheKeys, positionKeys);
    appendTextRows(textEmbeddings, state, condModel, cacheKeys, positionKeys);
    prefillLogger().info("KV cache prefilled to position " + std::to_string(state.shownPosition()));
    return state;
}

}  // namespace sonaveil::PocketTtsSynthesizer
