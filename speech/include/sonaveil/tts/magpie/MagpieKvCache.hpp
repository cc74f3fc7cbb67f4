#pragma once
// The Magpie decoder's key-value cache between steps: per layer a float16 key and value tensor
// [1, maxCacheLength, numHeads, headDim] and a float16 [1] write position, named for the step
// model, with a second set the model can write into through output backings (swapped after
// each step). MagpiePrefill fills the cache with a speaker's context, in one call of the
// prefill model or one step-model call per frame.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/FeatureProvider.hpp"
#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

namespace MagpieDecoderNames {
inline constexpr std::size_t layerCount = 12;
inline constexpr std::array<std::string_view, layerCount> keyOutputs = {
    "new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",  "new_k_9",  "new_k_11",
    "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
inline constexpr std::array<std::string_view, layerCount> valueOutputs = {
    "new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",  "new_v_9",  "new_v_11",
    "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
inline constexpr std::array<std::string_view, layerCount> positionOutputs = {
    "var_169", "var_339", "var_509",  "var_679",  "var_849",  "var_1019",
    "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
inline constexpr std::array<std::string_view, layerCount> prefillOutputs = {
    "var_208", "var_374", "var_540",  "var_706",  "var_872",  "var_1038",
    "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};
// "cache_k<i>", "cache_v<i>", "position<i>".
std::string cacheKInput(std::size_t layer);
std::string cacheVInput(std::size_t layer);
std::string positionInput(std::size_t layer);
}  // namespace MagpieDecoderNames

// Sets every element to 0; contiguous float16 and float32 arrays are cleared byte-wise.
void magpieFillZero(const platform::ml::MultiArray& array);

class MagpieKvCache {
  public:
    using Arrays = std::vector<platform::ml::MultiArray>;

    // Zero-filled tensors for `numLayers` layers. Throws MagpieError::invalidConstants for more
    // layers than the name tables hold (or fewer than 0), std::invalid_argument for a size below
    // 1, and the model layer's allocation error.
    MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength, std::int64_t numHeads,
                  std::int64_t headDim);

    // "cache_k<i>", "cache_v<i>" and "position<i>" of every layer.
    void addInputs(std::map<std::string, platform::ml::FeatureValue>& inputs) const;
    // The back set under the step model's output names.
    void addOutputBackings(std::map<std::string, platform::ml::MultiArray>& backings) const;
    void swapBuffers() noexcept;
    // Adopts the step outputs (no copy), layer by layer; a missing one fails with
    // MagpieError::inferenceFailed ("decoder_step") after the earlier layers were replaced.
    void update(const platform::ml::FeatureProvider& outputs);
    // Copies each layer's stacked keys and values of the prefill model's outputs into the
    // caches and sets every position to `position`. MagpieError::inferenceFailed
    // ("decoder_prefill") for a missing, non-float16 or misshapen output.
    void loadPrefill(const platform::ml::FeatureProvider& outputs, std::int64_t position);
    // Frames in the cache: layer 0's position; 0 without layers.
    std::int64_t position() const;

    Arrays cachesK, cachesV, positions;
    // Cleared for good once the step model refuses output backings.
    bool useOutputBackings = true;
    Arrays cachesKBack, cachesVBack, positionsBack;

    std::int64_t numLayers() const noexcept { return numLayers_; }
    std::int64_t maxCacheLength() const noexcept { return maxCacheLength_; }
    std::int64_t numHeads() const noexcept { return numHeads_; }
    std::int64_t headDim() const noexcept { return headDim_; }
    platform::ml::Shape cacheShape() const {
        return {1, maxCacheLength_, numHeads_, headDim_};
    }

  private:
    std::int64_t numLayers_;
    std::int64_t maxCacheLength_;
    std::int64_t numHeads_;
    std::int64_t headDim_;
};

class MagpiePrefill {
  public:
    // Throws std::invalid_argument without a model.
    explicit MagpiePrefill(std::shared_ptr<const platform::ml::Model> decoderStep);

    // One step-model call per context frame (never with output backings), each adopted by the
    // cache. The context holds length × dModel values and fits the cache
    // (std::invalid_argument otherwise).
    void prefillStepwise(std::span<const float> speakerContext, std::int64_t length,
                         std::int64_t dModel, const platform::ml::MultiArray& encoderOutput,
                         const platform::ml::MultiArray& encoderMask, MagpieKvCache& cache) const;
    // One call of the prefill model, then the cache holds the context at position `length`.
    static void prefillWithModel(const platform::ml::Model& prefill,
                                 std::span<const float> speakerContext, std::int64_t length,
                                 std::int64_t dModel,
                                 const platform::ml::MultiArray& encoderOutput,
                                 const platform::ml::MultiArray& encoderMask,
                                 MagpieKvCache& cache);
    // The encoder output of an empty text (float32 zeros of `shape`) and a float32
    // [1, maskLength] mask with a single 1.0 at [0, 0]. maskLength must be at least 1.
    static std::pair<platform::ml::MultiArray, platform::ml::MultiArray>
    makeUnconditionalEncoderInputs(const platform::ml::Shape& shape, std::int64_t maskLength);

  private:
    AppLogger logger_{"MagpiePrefill"};
    std::shared_ptr<const platform::ml::Model> decoderStep_;
};

}  // namespace sonaveil
