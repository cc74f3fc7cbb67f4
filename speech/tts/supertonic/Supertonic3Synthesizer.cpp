/*
 * Turns one text chunk into audio samples by running four models in sequence. The duration
 * predictor sizes the output, the text encoder produces an embedding, the vector estimator refines
 * a random latent over totalSteps passes, and the vocoder turns that latent into a waveform.
 * makeTensor packs the inputs, and each model call goes through predict, which maps inference
 * errors to inferenceFailed. Noise comes from uniforms_, which defaults to system random bytes.
 * Models are fetched from the shared store on each call, so a store unloaded partway through
 * surfaces as notInitialized.
 */
#include "sonaveil/tts/supertonic/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sonaveil/foundation/SystemRandom.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "foundation/NumberText.hpp"

namespace sonaveil {
namespace {

using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using Inputs = std::map<std::string, FeatureValue>;

// Most latent values one chunk may hold (1 GiB of floats).
constexpr std::int64_t kMaxLatentValues = std::int64_t{1} << 28;

// Chooses the tensor type from T at compile time: float vectors become float32 tensors and any
// other T goes to makeInt32. Shape errors are rethrown with the shape and value count added for
// context.
template <class T>
MultiArray makeTensor(const std::vector<T>& values, const Shape& shape) {
    try {
        if constexpr (std::is_same_v<T, float>) {
            return Supertonic3MultiArray::makeFloat32(values, shape);
        } else {
            return Supertonic3MultiArray::makeInt32(values, shape);
        }
    } catch (const std::exception& e) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", supertonic3ListText(shape),
            "len=" + std::to_string(values.size()) + " (" + e.what() + ")");
    }
}

// inputs is moved into the provider, so callers pass their tensors by value. Any exception from
// the model becomes inferenceFailed tagged with name.
Model::Features predict(const std::string& name, const Model& model, Inputs inputs) {
    const platform::ml::DictionaryFeatureProvider provider(std::move(inputs));
    try {
        return model.predictionFeatures(provider);
    } catch (const std::exception& e) {
        throw Supertonic3Error::inferenceFailed(name, e.what());
    }
}

// Returns a copy of the named output array. A missing feature and a feature that holds no array
// both throw inferenceFailed.
MultiArray requiredOutput(Model::Features& outputs, const std::string& feature,
                          const std::string& model) {
    const auto it = outputs.find(feature);
    if (it == outputs.end() || it->second.multiArray() == nullptr) {
        throw Supertonic3Error::inferenceFailed(model, "missing '" + feature + "' output");
    }
    return *it->second.multiArray();
}

// Replaces the first stored dimension with a batch of 1 and keeps the rest, e.g. dims {3, 50, 256}
// become {1, 50, 256}. Empty dims give {1}.
Shape styleShape(const std::vector<std::int64_t>& dims) {
    Shape shape = {1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// Accepts the estimator's output whenever its element count matches the latent shape. If its shape
// or type differs, the output is rebuilt as float32 in the expected shape, so every later step
// gets the same input layout.
MultiArray conformLatent(const MultiArray& latent, const Shape& shape) {
    std::int64_t expected = 1;
    for (const std::int64_t d : shape) expected *= d;
    if (latent.count() != expected) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ListText(shape),
                                                   "count=" + std::to_string(latent.count()));
    }
    if (latent.shape() == shape && latent.dataType() == MultiArrayDataType::float32) return latent;
    return makeTensor(Supertonic3MultiArray::toFloatArray(latent), shape);
}

}  // namespace

// Fills the words with raw bytes from the system random source.
void Supertonic3Synthesizer::systemUniformWords(std::span<std::uint64_t> words) {
    systemRandomBytes(reinterpret_cast<std::uint8_t*>(words.data()), words.size_bytes());
}

Supertonic3Synthesizer::Supertonic3Synthesizer(
    std::shared_ptr<Supertonic3ModelStore> store,
    std::shared_ptr<const Supertonic3UnicodeProcessor> processor, UniformSource uniforms)
    : store_(std::move(store)),
      processor_(std::move(processor)),
      uniforms_(uniforms ? std::move(uniforms) : UniformSource(systemUniformWords)) {}

// Builds a flattened [batch, maxLength] mask with ones followed by zeros. E.g. lengths {3, 5} with
// maxLength 5 give 1 1 1 0 0 1 1 1 1 1. A length above maxLength is clamped, and a negative length
// gives a row of zeros.
std::vector<float> Supertonic3Synthesizer::latentMask(const std::vector<std::int64_t>& lengths,
                                                      std::int64_t maxLength) {
    std::vector<float> mask;
    mask.reserve(lengths.size() * static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0)));
    for (const std::int64_t length : lengths) {
        for (std::int64_t t = 0; t < maxLength; ++t)
            mask.push_back(t < std::min(length, maxLength) ? 1.0f : 0.0f);
    }
    return mask;
}

// Sizes the latent from the longest duration: samples = duration × sampleRate, then frames =
// ceil(samples / chunkSize), where chunkSize = baseChunkSize × chunkCompressFactor. E.g. 2.0 s at
// 44100 Hz with chunkSize 3072 gives 88200 samples and 29 frames. The layout is [batch, channels,
// length] with channels = chunkCompressFactor × latentDim, and noise past each item's own length
// is zeroed to match the mask.
Supertonic3Synthesizer::NoisyLatent Supertonic3Synthesizer::sampleNoisyLatent(
    const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
    std::int64_t chunkCompressFactor, std::int64_t latentDim, const UniformSource& uniforms) {
    NoisyLatent out;
    const std::int64_t chunkSize = baseChunkSize * chunkCompressFactor;
    out.batch = static_cast<std::int64_t>(durations.size());
    out.channels = chunkCompressFactor * latentDim;
    const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    const auto wavLengthMax = static_cast<std::int64_t>(longest * static_cast<float>(sampleRate));
    out.length = wavLengthMax <= 0 ? 0 : (wavLengthMax + chunkSize - 1) / chunkSize;
    const std::int64_t total = out.batch * out.channels * out.length;
    // The size is capped before allocation, so an extreme duration or config cannot request an
    // unbounded buffer.
    if (out.length > kMaxLatentValues || total > kMaxLatentValues) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", supertonic3ListText({out.batch, out.channels, out.length}),
            "len=" + std::to_string(total) + " (more values than a latent may hold)");
    }
    out.noise.resize(static_cast<std::size_t>(total));
    // Two uniform words per value, fetched in blocks.
    constexpr std::size_t kBlockValues = 256;
    std::vector<std::uint64_t> words(2 * kBlockValues);
    // Each uniform keeps the low 24 bits of a word and scales them by 2^-24, which gives a value
    // in [0, 1) that a float holds exactly.
    constexpr float kScale = 1.0f / 16777216.0f;
    for (std::size_t start = 0; start < out.noise.size(); start += kBlockValues) {
        const std::size_t n = std::min(kBlockValues, out.noise.size() - start);
        uniforms(std::span<std::uint64_t>(words.data(), 2 * n));
        for (std::size_t i = 0; i < n; ++i) {
            // u1 is floored at 0.0001 so log never sees zero, which also limits each sample to
            // about ±4.29. The Box-Muller transform then turns u1 and u2 into one standard normal
            // value.
            const float u1 = std::max(static_cast<float>(words[2 * i] & 0xFFFFFF) * kScale, 0.0001f);
            const float u2 = static_cast<float>(words[2 * i + 1] & 0xFFFFFF) * kScale;
            out.noise[start + i] = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.283185f * u2);
        }
    }
    std::vector<std::int64_t> lengths;
    for (const float d : durations) {
        const auto samples = static_cast<std::int64_t>(d * static_cast<float>(sampleRate));
        lengths.push_back((samples + chunkSize - 1) / chunkSize);
    }
    out.mask = latentMask(lengths, out.length);
    // For items shorter than the latent, the tail noise is zeroed in every channel, so the padding
    // frames start at zero.
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        if (lengths[b] >= out.length) continue;
        for (std::int64_t c = 0; c < out.channels; ++c) {
            const auto row = (static_cast<std::int64_t>(b) * out.channels + c) * out.length;
            std::fill(out.noise.begin() + row + std::max<std::int64_t>(lengths[b], 0),
                      out.noise.begin() + row + out.length, 0.0f);
        }
    }
    return out;
}

// Treats the text as a batch of one. Ids and masks come from the processor, ids are clamped into
// int32 range for the model, and only the first predicted duration is used to trim the output.
// Steps and speed are checked here as well as in the manager.
Supertonic3Synthesizer::Result Supertonic3Synthesizer::synthesize(
    const std::string& text, const std::string& language, const Supertonic3VoiceStyle& voiceStyle,
    int totalSteps, float speed) const {
    if (totalSteps < 0) throw std::invalid_argument("Supertonic3 needs at least 0 steps");
    if (!std::isfinite(speed)) throw std::invalid_argument("Supertonic3 needs a finite speed");

    const auto indexed = processor_->process({text}, {language});
    if (indexed.rows.empty() || indexed.masks.empty() || indexed.masks.front().empty()) {
        throw Supertonic3Error::emptyText();
    }
    const auto& row = indexed.rows.front();
    const auto& maskRow = indexed.masks.front().front();
    std::vector<std::int32_t> ids;
    ids.reserve(row.size());
    for (const std::int64_t id : row) {
        ids.push_back(static_cast<std::int32_t>(
            std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max())));
    }
    const auto length = static_cast<std::int64_t>(ids.size());
    const MultiArray textIds = makeTensor(ids, {1, length});
    const MultiArray textMask = makeTensor(maskRow, {1, 1, length});
    const MultiArray styleTtl = makeTensor(voiceStyle.ttlValues, styleShape(voiceStyle.ttlDims));
    const MultiArray styleDp = makeTensor(voiceStyle.dpValues, styleShape(voiceStyle.dpDims));

    const auto durationModel = store_->durationPredictorModel();
    if (!durationModel) throw Supertonic3Error::notInitialized();
    auto durationOutputs = predict("duration_predictor", *durationModel,
                                   {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations =
        Supertonic3MultiArray::toFloatArray(requiredOutput(durationOutputs, "duration", "duration_predictor"));
    // Speed divides each duration, so a speed of 2.0 halves it. Speeds under 0.05, including zero
    // and negative ones, count as 0.05, and every duration is floored at 0.05 s. E.g. a predicted
    // 1.5 s at speed 1.25 gives 1.2 s.
    const float divisor = std::max(speed, 0.05f);
    for (float& d : durations) {
        d = std::max(d / divisor, 0.05f);
        // A non-finite or absurd duration would size the latent beyond any memory.
        if (!std::isfinite(d) || d > maxDuration) {
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "predicted duration " + detail::fixed(d, 6) +
                                          " s is not finite or over " +
                                          std::to_string(static_cast<int>(maxDuration)) + " s");
        }
    }

    const auto encoder = store_->textEncoderModel();
    if (!encoder) throw Supertonic3Error::notInitialized();
    auto encoderOutputs = predict("text_encoder", *encoder,
                                  {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const auto embedding = encoderOutputs.find("text_emb");
    if (embedding == encoderOutputs.end() || embedding->second.multiArray() == nullptr) {
        throw Supertonic3Error::inferenceFailed("text_encoder", "missing 'text_emb' output");
    }
    // The FeatureValue is copied so the embedding stays available as an input for every estimator
    // step.
    const FeatureValue textEmb = embedding->second;

    const Supertonic3Config config = store_->config();
    NoisyLatent noisy = sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                          config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                          uniforms_);
    const Shape latentShape = {noisy.batch, noisy.channels, noisy.length};
    MultiArray latent = makeTensor(noisy.noise, latentShape);
    const MultiArray latentMaskArray = makeTensor(noisy.mask, {noisy.batch, 1, noisy.length});
    // makeTensor has already copied the noise into its own tensor, so the possibly large vector is
    // freed here.
    noisy.noise = {};

    const auto estimator = store_->vectorEstimatorModel();
    if (!estimator) throw Supertonic3Error::notInitialized();
    // With zero steps the loop is skipped, and the vocoder decodes the raw noise.
    const MultiArray totalStep = makeTensor(std::vector<float>{static_cast<float>(totalSteps)}, {1});
    for (int step = 0; step < totalSteps; ++step) {
        const MultiArray currentStep = makeTensor(std::vector<float>{static_cast<float>(step)}, {1});
        auto outputs = predict("vector_estimator", *estimator,
                               {{"noisy_latent", latent},
                                {"text_emb", textEmb},
                                {"style_ttl", styleTtl},
                                {"latent_mask", latentMaskArray},
                                {"text_mask", textMask},
                                {"current_step", currentStep},
                                {"total_step", totalStep}});
        // Each pass feeds the previous output back in as noisy_latent, with current_step counting
        // from 0 to totalSteps − 1.
        latent = conformLatent(requiredOutput(outputs, "denoised_latent", "vector_estimator"),
                               latentShape);
    }

    const auto vocoder = store_->vocoderModel();
    if (!vocoder) throw Supertonic3Error::notInitialized();
    auto vocoderOutputs = predict("vocoder", *vocoder, {{"latent", latent}});
    std::vector<float> samples =
        Supertonic3MultiArray::toFloatArray(requiredOutput(vocoderOutputs, "wav", "vocoder"));

    // Trims the waveform to duration × sampleRate samples when the vocoder returns more. A shorter
    // output is kept whole, and a target below one sample leaves it untouched.
    const float duration = durations.empty() ? 0.0f : durations.front();
    const auto wanted = static_cast<std::int64_t>(static_cast<float>(config.ae.sampleRate) * duration);
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), wanted);
    if (n >= 1) samples.resize(static_cast<std::size_t>(n));
    return {std::move(samples), duration};
}

}  // namespace sonaveil
