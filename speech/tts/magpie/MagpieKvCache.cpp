/*
 * Holds the decoder's per-layer key/value caches and positions as float16 arrays and moves them in
 * and out of the step model's feature dictionaries. Before a step, addInputs adds the current
 * arrays. After the step, either update copies the validated outputs in, or, when the outputs were
 * written into the back buffers registered by addOutputBackings, swapBuffers makes those the
 * current set. MagpiePrefill fills the cache with the speaker context before generation. It runs
 * either one decoder step per frame or one call to a separate prefill model, whose stacked output
 * loadPrefill splits into keys and values.
 */
#include "sonaveil/tts/magpie/MagpieKvCache.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil {

using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace MagpieDecoderNames {
// Input names carry the layer number, e.g. layer 3 reads cache_k3, cache_v3 and position3. Output
// names come from fixed tables instead.
std::string cacheKInput(std::size_t layer) { return "cache_k" + std::to_string(layer); }
std::string cacheVInput(std::size_t layer) { return "cache_v" + std::to_string(layer); }
std::string positionInput(std::size_t layer) { return "position" + std::to_string(layer); }
}  // namespace MagpieDecoderNames

// All-zero bits are 0.0 in both float16 and float32, so contiguous arrays of those types are
// cleared with one memset. Other types and strided layouts fall back to setting each element.
void magpieFillZero(const MultiArray& array) {
    const auto type = array.dataType();
    if ((type == MultiArrayDataType::float16 || type == MultiArrayDataType::float32) &&
        array.isContiguous()) {
        if (array.count() > 0) {
            std::memset(array.dataPointer(), 0,
                        static_cast<std::size_t>(array.count()) * platform::ml::elementSize(type));
        }
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

namespace {

// An absent output gives nullopt, so callers can report which key was missing.
std::optional<MultiArray> kvOutput(const FeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(std::string(name));
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Builds a one-element float16 array holding the position, the same form as the position arrays
// the cache stores.
MultiArray kvPosition(std::int64_t position) {
    MultiArray p({1}, MultiArrayDataType::float16);
    magpieFillZero(p);
    p.setValue(0, static_cast<double>(position));
    return p;
}

}  // namespace

MagpieKvCache::MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength,
                             std::int64_t numHeads, std::int64_t headDim)
    : numLayers_(numLayers),
      maxCacheLength_(maxCacheLength),
      numHeads_(numHeads),
      headDim_(headDim) {
    // The output name tables cover only layerCount layers, so a larger layer count could not be
    // named.
    constexpr auto tableSize = static_cast<std::int64_t>(MagpieDecoderNames::layerCount);
    if (numLayers < 0 || numLayers > tableSize) {
        throw MagpieError::invalidConstants(
            "the decoder cache names " + std::to_string(tableSize) + " layers; " +
            std::to_string(numLayers) + " layers cannot be served");
    }
    if (maxCacheLength < 1 || numHeads < 1 || headDim < 1) {
        throw std::invalid_argument("cache sizes must be at least 1, got " +
                                    platform::ml::describeShape(cacheShape()));
    }
    // Positions travel as float16, exact for whole numbers up to 2048.
    if (maxCacheLength > 2048) {
        throw std::invalid_argument("cache length " + std::to_string(maxCacheLength) +
                                    " is above the 2048 a float16 position counts exactly");
    }
    // Builds six parallel per-layer sets: the current K, V and position arrays, plus back buffers
    // of the same shapes for outputs. Positions have shape {1}; caches use cacheShape().
    const Shape shape = cacheShape();
    const auto layers = static_cast<std::size_t>(numLayers);
    for (Arrays* set : {&cachesK, &cachesV, &positions, &cachesKBack, &cachesVBack,
                        &positionsBack}) {
        const bool position = set == &positions || set == &positionsBack;
        set->reserve(layers);
        for (std::size_t i = 0; i < layers; ++i) {
            set->emplace_back(position ? Shape{1} : shape, MultiArrayDataType::float16);
        }
    }
}

// operator[] overwrites entries with the same names, so a reused inputs map receives the current
// arrays.
void MagpieKvCache::addInputs(std::map<std::string, FeatureValue>& inputs) const {
    for (std::size_t i = 0; i < cachesK.size(); ++i) {
        inputs[MagpieDecoderNames::cacheKInput(i)] = cachesK[i];
        inputs[MagpieDecoderNames::cacheVInput(i)] = cachesV[i];
        inputs[MagpieDecoderNames::positionInput(i)] = positions[i];
    }
}

// Registers the back buffers as the destinations for the step's cache outputs. After a prediction
// has written them, swapBuffers must run so the next step reads them.
void MagpieKvCache::addOutputBackings(std::map<std::string, MultiArray>& backings) const {
    for (std::size_t i = 0; i < cachesKBack.size(); ++i) {
        backings.insert_or_assign(std::string(MagpieDecoderNames::keyOutputs[i]), cachesKBack[i]);
        backings.insert_or_assign(std::string(MagpieDecoderNames::valueOutputs[i]),
                                  cachesVBack[i]);
        backings.insert_or_assign(std::string(MagpieDecoderNames::positionOutputs[i]),
                                  positionsBack[i]);
    }
}

// Exchanges whole vectors, so no array data is copied; the old current set becomes the next step's
// output destination.
void MagpieKvCache::swapBuffers() noexcept {
    std::swap(cachesK, cachesKBack);
    std::swap(cachesV, cachesVBack);
    std::swap(positions, positionsBack);
}

// Checks each layer's three outputs before replacing that layer's arrays. A failure at layer i
// throws inferenceFailed after the layers before i have already been replaced.
void MagpieKvCache::update(const FeatureProvider& outputs) {
    const Shape shape = cacheShape();
    const auto fail = [](const std::string& message) {
        throw MagpieError::inferenceFailed("decoder_step", message);
    };
    for (std::size_t i = 0; i < cachesK.size(); ++i) {
        const std::string_view kName = MagpieDecoderNames::keyOutputs[i];
        const std::string_view vName = MagpieDecoderNames::valueOutputs[i];
        const std::string_view pName = MagpieDecoderNames::positionOutputs[i];
        auto k = kvOutput(outputs, kName);
        if (!k) fail("missing K cache output key " + std::string(kName));
        auto v = kvOutput(outputs, vName);
        if (!v) fail("missing V cache output key " + std::string(vName));
        auto p = kvOutput(outputs, pName);
        if (!p) fail("missing position output key " + std::string(pName));
        // The next step hands these back to the model and reads the position from them.
        for (const auto& [name, array] : {std::pair{kName, &*k}, std::pair{vName, &*v}}) {
            if (array->shape() != shape) {
                fail("cache output " + std::string(name) + " has unexpected shape " +
                     array->shapeDescription());
            }
        }
        // position() reads only element 0, so one element is enough.
        if (p->count() < 1) fail("position output " + std::string(pName) + " is empty");
        cachesK[i] = std::move(*k);
        cachesV[i] = std::move(*v);
        positions[i] = std::move(*p);
    }
}

// Accepts any position from 0 up to and including maxCacheLength, and sets every layer to that
// same position.
void MagpieKvCache::loadPrefill(const FeatureProvider& outputs, std::int64_t position) {
    if (position < 0 || position > maxCacheLength_) {
        throw std::invalid_argument("prefill position " + std::to_string(position) +
                                    " lies outside the cache of " +
                                    std::to_string(maxCacheLength_) + " frames");
    }
    // Each layer's prefill output stacks K and V on the first axis, giving shape [2, 1,
    // maxCacheLength, numHeads, headDim]; only float16 is accepted.
    const Shape expected = {2, 1, maxCacheLength_, numHeads_, headDim_};
    const auto fail = [](const std::string& message) {
        throw MagpieError::inferenceFailed("decoder_prefill", message);
    };
    for (std::size_t i = 0; i < cachesK.size(); ++i) {
        const std::string name(MagpieDecoderNames::prefillOutputs[i]);
        const auto stacked = kvOutput(outputs, name);
        if (!stacked) fail("missing prefill output key " + name);
        if (stacked->dataType() != MultiArrayDataType::float16) {
            fail("prefill output " + name + " dtype is " +
                 std::to_string(platform::ml::toRawValue(stacked->dataType())) +
                 ", expected fp16");
        }
        if (stacked->shape() != expected) {
            fail("prefill output " + name + " has unexpected shape " +
                 stacked->shapeDescription());
        }
        // Keys then values along the first axis, read through the output's own strides.
        const Shape& s = stacked->strides();
        // Dropping the first stride gives a view of one half. The V half begins one first-axis
        // stride, s[0], past the K half, so outputs that are not contiguous are also copied
        // correctly.
        const Shape halfStrides(s.begin() + 1, s.end());
        MultiArray::copy(MultiArray::view(*stacked, 0, cacheShape(), halfStrides), cachesK[i]);
        MultiArray::copy(MultiArray::view(*stacked, s[0], cacheShape(), halfStrides), cachesV[i]);
        positions[i] = kvPosition(position);
    }
}

// Layer 0's position stands for the whole cache, and the result is 0 when there are no layers. The
// float16 value is truncated to an integer.
std::int64_t MagpieKvCache::position() const {
    if (positions.empty()) return 0;
    return static_cast<std::int64_t>(positions[0].value(0));
}

// --- Prefill ------------------------------------------------------------------------------------

namespace {

// Rejects a negative length, a width below 1, a context longer than the cache, or a span whose
// size is not length × dModel. For example, 3 frames of width 4 need exactly 12 floats, while
// length 0 with an empty span passes.
void requireContext(std::span<const float> context, std::int64_t length, std::int64_t dModel,
                    const MagpieKvCache& cache) {
    if (length < 0 || dModel < 1) {
        throw std::invalid_argument("prefill needs a length of at least 0 and a width of at "
                                    "least 1, got " +
                                    std::to_string(length) + " and " + std::to_string(dModel));
    }
    if (length > cache.maxCacheLength()) {
        throw std::invalid_argument("a speaker context of " + std::to_string(length) +
                                    " frames does not fit a cache of " +
                                    std::to_string(cache.maxCacheLength()));
    }
    // length ≤ 2048 here, so the product cannot overflow for any realistic width check below.
    std::int64_t values = 0;
    if (__builtin_mul_overflow(length, dModel, &values) ||
        static_cast<std::size_t>(values) != context.size()) {
        throw std::invalid_argument("the speaker context holds " + std::to_string(context.size()) +
                                    " values, not " + std::to_string(length) + " × " +
                                    std::to_string(dModel));
    }
}

}  // namespace

// The step model is held through a shared pointer, and a null pointer is refused at construction.
MagpiePrefill::MagpiePrefill(std::shared_ptr<const platform::ml::Model> decoderStep)
    : decoderStep_(std::move(decoderStep)) {
    if (!decoderStep_) throw std::invalid_argument("prefill needs a decoder step model");
}

// Runs one decoder step per context frame. Frame d is speakerContext[d × dModel, (d + 1) ×
// dModel), fed as a [1, 1, dModel] embedding against the current cache; with dModel 4, frame 2
// starts at offset 8.
void MagpiePrefill::prefillStepwise(std::span<const float> speakerContext, std::int64_t length,
                                    std::int64_t dModel, const MultiArray& encoderOutput,
                                    const MultiArray& encoderMask, MagpieKvCache& cache) const {
    requireContext(speakerContext, length, dModel, cache);
    const auto width = static_cast<std::size_t>(dModel);
    for (std::int64_t d = 0; d < length; ++d) {
        MultiArray embed({1, 1, dModel}, MultiArrayDataType::float32);
        std::memcpy(embed.dataAs<float>(), speakerContext.data() + static_cast<std::size_t>(d) * width,
                    width * sizeof(float));
        std::map<std::string, FeatureValue> inputs{
            {"audio_embed", embed}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
        cache.addInputs(inputs);
        const auto outputs =
            decoderStep_->prediction(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
        // update must replace the cache before the next frame builds its inputs, or that frame
        // would see the previous cache. The logged position is whatever the model wrote.
        cache.update(*outputs);
    }
    logger_.info("Prefill complete: position = " + std::to_string(cache.position()));
}

// Feeds the whole context as one [1, length, dModel] tensor to a separate prefill model.
// loadPrefill then sets every layer's position to length.
void MagpiePrefill::prefillWithModel(const platform::ml::Model& prefill,
                                     std::span<const float> speakerContext, std::int64_t length,
                                     std::int64_t dModel, const MultiArray& encoderOutput,
                                     const MultiArray& encoderMask, MagpieKvCache& cache) {
    requireContext(speakerContext, length, dModel, cache);
    MultiArray embed({1, length, dModel}, MultiArrayDataType::float32);
    // The copy is skipped for an empty context, where data() may be null.
    if (!speakerContext.empty()) {
        std::memcpy(embed.dataAs<float>(), speakerContext.data(),
                    speakerContext.size() * sizeof(float));
    }
    const auto outputs = prefill.prediction(platform::ml::DictionaryFeatureProvider(
        {{"audio_embed", embed}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}}));
    cache.loadPrefill(*outputs, length);
}

// Builds inputs for an unconditional pass: an all-zero encoder output of the given shape and a [1,
// maskLength] mask that is zero except at position 0. Exactly one encoder position is therefore
// unmasked, which is why maskLength must be at least 1.
std::pair<MultiArray, MultiArray> MagpiePrefill::makeUnconditionalEncoderInputs(
    const Shape& shape, std::int64_t maskLength) {
    if (maskLength < 1) {
        throw std::invalid_argument("the unconditional mask needs at least one position, got " +
                                    std::to_string(maskLength));
    }
    MultiArray output(shape, MultiArrayDataType::float32);
    magpieFillZero(output);
    MultiArray mask({1, maskLength}, MultiArrayDataType::float32);
    magpieFillZero(mask);
    mask.setValue(0, 1.0);
    return {std::move(output), std::move(mask)};
}

}  // namespace sonaveil
