/*
 * Samples one latent vector by flow matching. Gaussian noise, scaled by the square root of the
 * temperature, is moved from time 0 to 1 in equal Euler steps. Each step asks the flow decoder
 * model for a velocity, given the transformer output, the current latent and the step's start and
 * end times. The noise comes from pairs of SeededRNG draws, turned into normal values by the
 * Box–Muller formula.
 */
#include <cmath>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "foundation/NumberText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil::PocketTtsSynthesizer {

namespace {

using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Smallest positive (subnormal) float, added so a zero draw never reaches log(0).
constexpr float kSmallestPositiveFloat = 1.401298e-45f;
constexpr float kUnitStep = 5.9604645e-8f;  // 2^-24


// Copies values, in order, into a new 1×N float32 array.
MultiArray rowOf(const std::vector<float>& values) {
    MultiArray array({1, static_cast<std::int64_t>(values.size())}, MultiArrayDataType::float32);
    float* data = array.dataAs<float>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return array;
}

}  // namespace

float noiseValue(std::uint32_t k1, std::uint32_t k2, float scale) {
    // The first draw's range starts above 0, so its logarithm stays finite.
    const float u1 = static_cast<float>(k1) * kUnitStep + kSmallestPositiveFloat;
    const float u2 = static_cast<float>(k2) * kUnitStep;
    return std::cos(u2 * 6.283185f) * std::sqrt(-2.0f * std::log(u1)) * scale;
}

MultiArray prefixArray(const MultiArray& source, std::int64_t count) {
    // Through the source's type and strides, and never more values than it holds.
    if (source.count() < count) {
        throw PocketTTSError::processingFailed("Array holds " + std::to_string(source.count()) +
                                               " values, expected " + std::to_string(count));
    }
    return rowOf(source.floatValues(count));
}

// The four inputs go in by name. The output is read from the first feature name in sorted order,
// and only its first latentDim values are kept. A missing or too-short output throws
// processingFailed.
std::vector<float> flowVelocity(const MultiArray& transformerOut, const std::vector<float>& latent,
                                float s, float t, const platform::ml::Model& flowDecoder) {
    const std::map<std::string, FeatureValue> inputs = {
        {"transformer_out", transformerOut},
        {"latent", rowOf(latent)},
        {"s", rowOf({s})},
        {"t", rowOf({t})},
    };
    const auto output = flowDecoder.prediction(platform::ml::DictionaryFeatureProvider(inputs));
    const std::set<std::string> names = output->featureNames();
    const std::optional<FeatureValue> value =
        names.empty() ? std::nullopt : output->featureValue(*names.begin());
    const MultiArray* velocity = value ? value->multiArray() : nullptr;
    if (velocity == nullptr || velocity->count() < PocketTtsConstants::latentDim) {
        throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    }
    return velocity->floatValues(PocketTtsConstants::latentDim);
}

std::vector<float> sampleLatent(const MultiArray& transformerOut, std::int64_t steps,
                                const platform::ml::Model& flowDecoder, SeededRNG& rng,
                                float temperature) {
    // A negative or NaN temperature would make NaN noise, which would come out as audio.
    if (!(temperature >= 0.0f) || !std::isfinite(temperature)) {
        throw PocketTTSError::processingFailed("Invalid sampling temperature " +
                                               detail::fixed(temperature, 6));
    }
    // The noise variance equals the temperature; a temperature of 0 gives a zero start vector.
    const float scale = std::sqrt(temperature);
    std::vector<float> x(static_cast<std::size_t>(PocketTtsConstants::latentDim));
    for (float& value : x) {
        const std::uint32_t k1 = rng.next(noiseDrawBound);
        const std::uint32_t k2 = rng.next(noiseDrawBound);
        value = noiseValue(k1, k2, scale);
    }
    // Only the first transformerDim values of the transformer output are passed on, as a
    // 1×transformerDim row.
    const MultiArray transformer = prefixArray(transformerOut, PocketTtsConstants::transformerDim);
    // Steps at or below zero return the noise unchanged.
    const std::int64_t n = std::max<std::int64_t>(steps, 0);
    if (n == 0) return x;
    // With steps = 4, h = 0.25 and the (s, t) pairs are (0, 0.25), (0.25, 0.5), (0.5, 0.75) and
    // (0.75, 1).
    const float h = 1.0f / static_cast<float>(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(i) * h;
        const float t = static_cast<float>(i + 1) * h;
        const std::vector<float> v = flowVelocity(transformer, x, s, t, flowDecoder);
        // Euler update x += h·v, applied per element after the whole velocity has come back.
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = h * v[j] + x[j];
    }
    return x;
}

}  // namespace sonaveil::PocketTtsSynthesizer
