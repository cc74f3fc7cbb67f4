/*
 * Runs speech synthesis as a fixed chain of seven models, one per stage, turning token ids and two
 * style halves into float audio samples. synthesize packs the inputs into dense arrays. It then
 * calls each stage's model through runStage, takes named outputs with outputArray, and converts
 * them with copyToFloat16 or copyToFloat32 to the element type this code feeds the next stage.
 * Between postAlbert and alignment, the predicted durations are rounded to whole frames and their
 * total is capped. Each stage's elapsed time goes into the result's timings, and failures surface
 * as RavareDerIduzi errors naming the stage or the model file.
 */
#include "sonaveil/tts/kokoro/DedaduRavSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "accel/Half.hpp"
#include "foundation/NumberText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/kokoro/DedaduRavModelStore.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavStageFields.hpp"

namespace sonaveil {

// Returns the timing member whose name matches the stage, so runStage can write a stage's time
// through a reference.
double& DedaduRavStageTimings::field(DedaduRavStage stage) {
    return detail::stageMember(*this, stage);
}

namespace DedaduRavSynthesizer {

using platform::ml::Float16;
using platform::ml::Model;
using platform::ml::MultiArrayDataType;

namespace {

// Length of each of the two style inputs; one voice-pack row holds both halves back to back.
constexpr std::int64_t kStyleHalf = DedaduRavConstants::styleVectorLength / 2;

// Product of the dimensions: an empty shape gives 1 and any zero dimension gives 0, so shape {1,
// 0} holds no values.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (const std::int64_t d : shape) n *= d;
    return n;
}

// Views a float16 array's storage as raw 16-bit words, which is the form the accel conversion
// routines read and write; the view spans count() elements from the start of the data.
std::span<std::uint16_t> halfBits(const MultiArray& array) {
    return {reinterpret_cast<std::uint16_t*>(array.dataAs<Float16>()),
            static_cast<std::size_t>(array.count())};
}

// Guards every array builder: the flat value count must fill the shape exactly, so shape {1, 3}
// with 2 values throws invalid_argument.
void requireCount(const Shape& shape, std::int64_t count) {
    if (elementCount(shape) != count) {
        throw std::invalid_argument("a shape of " + platform::ml::describeShape(shape) +
                                    " does not hold " + std::to_string(count) + " values");
    }
}

// Copies into a new dense array of the type: bulk when the source is dense, else through the
// runtime's strided copy.
MultiArray copyTo(MultiArrayDataType type, const Shape& shape, const MultiArray& source) {
    requireCount(shape, source.count());
    MultiArray out(shape, type);
    if (!source.isContiguous() || (source.dataType() != MultiArrayDataType::float16 &&
                                   source.dataType() != MultiArrayDataType::float32)) {
        // A strided or non-float source cannot be bulk-copied. With the same shape, the runtime
        // copy walks the strides. With a different shape of equal count, the values are read out
        // flat as floats and written back one flat index at a time.
        if (source.shape() == shape) {
            MultiArray::copy(source, out);
        } else {
            const std::vector<float> values = floatValues(source);
            for (std::int64_t i = 0; i < out.count(); ++i)
                out.setValue(i, values[static_cast<std::size_t>(i)]);
        }
        return out;
    }
    // An empty source needs no copy, so its data pointer is never read.
    if (source.count() == 0) return out;
    if (source.dataType() == type) {
        // The element types match, so this is a byte copy of 2 bytes per float16 element or 4 per
        // float32 element.
        const std::size_t width = type == MultiArrayDataType::float16 ? 2 : 4;
        std::memcpy(out.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(source.count()) * width);
    } else if (type == MultiArrayDataType::float16) {
        // Only a float32 source going to a float16 target reaches here, so the source can be read
        // as float.
        platform::accel::convertFloatToHalf(
            std::span(source.dataAs<float>(), static_cast<std::size_t>(source.count())),
            halfBits(out));
    } else {
        // For the two target types used in this file, this remaining case widens a float16 source
        // into a float32 target.
        platform::accel::convertHalfToFloat(
            halfBits(source),
            std::span(out.dataAs<float>(), static_cast<std::size_t>(out.count())));
    }
    return out;
}

}  // namespace

// An empty span leaves the zero-count array as it is and skips the copy.
MultiArray makeInt32Array(const Shape& shape, std::span<const std::int32_t> values) {
    requireCount(shape, static_cast<std::int64_t>(values.size()));
    MultiArray out(shape, MultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(out.dataPointer(), values.data(), values.size_bytes());
    return out;
}

// Narrows the floats to float16 through the accel converter, after the count check against the
// shape.
MultiArray makeFloat16Array(const Shape& shape, std::span<const float> values) {
    requireCount(shape, static_cast<std::int64_t>(values.size()));
    MultiArray out(shape, MultiArrayDataType::float16);
    if (!values.empty()) platform::accel::convertFloatToHalf(values, halfBits(out));
    return out;
}

MultiArray makeFloat32Array(const Shape& shape, std::span<const float> values) {
    requireCount(shape, static_cast<std::int64_t>(values.size()));
    MultiArray out(shape, MultiArrayDataType::float32);
    if (!values.empty()) std::memcpy(out.dataPointer(), values.data(), values.size_bytes());
    return out;
}

MultiArray copyToFloat16(const Shape& shape, const MultiArray& source) {
    return copyTo(MultiArrayDataType::float16, shape, source);
}

MultiArray copyToFloat32(const Shape& shape, const MultiArray& source) {
    return copyTo(MultiArrayDataType::float32, shape, source);
}

// Reads any array as a flat float vector. Dense float16 is widened in one bulk conversion, and
// every other case goes through the array's own reader.
std::vector<float> floatValues(const MultiArray& array) {
    if (array.dataType() == MultiArrayDataType::float16 && array.isContiguous()) {
        std::vector<float> out(static_cast<std::size_t>(array.count()));
        if (!out.empty()) platform::accel::convertHalfToFloat(halfBits(array), out);
        return out;
    }
    // Dense float32 is a plain copy there; everything else is read through its strides.
    return array.floatValues(array.count());
}

// Wraps the named inputs in a feature provider and runs one prediction. Only the prediction itself
// is timed, and elapsedMs is written only after it succeeds, so on failure the timing slot keeps
// its earlier value. Any exception from the model is rethrown as predictionFailed, carrying the
// stage's raw name and the original exception.
Model::Features runStage(DedaduRavStage stage, const Model& model, const Inputs& inputs,
                         double& elapsedMs) {
    std::map<std::string, platform::ml::FeatureValue> features;
    for (const auto& [name, array] : inputs) features.emplace(name, array);
    const platform::ml::DictionaryFeatureProvider provider(std::move(features));
    const auto start = std::chrono::steady_clock::now();
    Model::Features outputs;
    try {
        outputs = model.predictionFeatures(provider);
    } catch (...) {
        throw RavareDerIduzi::predictionFailed(std::string(toRawValue(stage)),
                                               std::current_exception());
    }
    elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

// A missing name, or a value that is not a multi-array, throws unexpectedOutputShape with "nil" as
// the actual value.
MultiArray outputArray(const std::string& name, const Model::Features& outputs,
                       DedaduRavStage stage) {
    const auto found = outputs.find(name);
    if (found == outputs.end() || found->second.multiArray() == nullptr) {
        throw RavareDerIduzi::unexpectedOutputShape(std::string(toRawValue(stage)),
                                                    "MLMultiArray for '" + name + "'", "nil");
    }
    return *found->second.multiArray();
}

// Turns predicted per-token durations into whole frame counts and reports their total through sum.
// std::round sends halves away from zero, and any result below 1 is raised to 1, so every token
// keeps at least one frame: [0.4, 2.5, -3.0] becomes [1, 3, 1] with sum 5. The total is checked
// against maxAcousticFrames only after all values are rounded.
std::vector<std::int32_t> roundedDurations(std::span<const float> durations, std::int64_t& sum) {
    std::vector<std::int32_t> rounded;
    rounded.reserve(durations.size());
    sum = 0;
    for (const float value : durations) {
        const double r = std::round(static_cast<double>(value));
        // A value the model contract excludes would make the conversion undefined.
        if (!std::isfinite(r) || r < std::numeric_limits<std::int32_t>::min() ||
            r > std::numeric_limits<std::int32_t>::max()) {
            throw RavareDerIduzi::unexpectedOutputShape(
                std::string(toRawValue(DedaduRavStage::postAlbert)), "finite durations",
                detail::fixed(value, 6));
        }
        const auto frames = std::max<std::int32_t>(static_cast<std::int32_t>(r), 1);
        rounded.push_back(frames);
        sum += frames;
    }
    if (sum > DedaduRavConstants::maxAcousticFrames) {
        throw RavareDerIduzi::acousticFramesExceedCap(sum, DedaduRavConstants::maxAcousticFrames);
    }
    return rounded;
}

// Adapts a model store to the stage-lookup form. The lambda holds a reference to store and is used
// only during this call.
DedaduRavSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                    std::span<const float> styleS,
                                    std::span<const float> styleTimbre, DedaduRavModelStore& store,
                                    float speed) {
    return synthesize(
        inputIds, styleS, styleTimbre,
        [&store](DedaduRavStage stage) { return store.loadedModel(stage); }, speed);
}

// Both style halves must hold exactly kStyleHalf values before any array is built.
DedaduRavSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                    std::span<const float> styleS,
                                    std::span<const float> styleTimbre, const StageModels& models,
                                    float speed) {
    if (styleS.size() != kStyleHalf || styleTimbre.size() != kStyleHalf) {
        throw std::invalid_argument("Kokoro style vectors hold 128 values each");
    }
    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const MultiArray ids = makeInt32Array({1, tokens}, inputIds);
    // Every token is attended to, so the mask is all ones and has the same length as the ids.
    const MultiArray mask =
        makeInt32Array({1, tokens}, std::vector<std::int32_t>(inputIds.size(), 1));
    // The same style data is packed once for each element type its consumers receive: style_s as
    // float16, and the timbre half as float32 for the noise stage and float16 for the vocoder.
    const MultiArray prosodyStyle = makeFloat16Array({1, kStyleHalf}, styleS);
    const MultiArray noiseTimbre = makeFloat32Array({1, kStyleHalf}, styleTimbre);
    const MultiArray vocoderTimbre = makeFloat16Array({1, kStyleHalf}, styleTimbre);
    // Speed is passed as a one-element float16 array.
    const MultiArray speedArray = makeFloat16Array({1}, std::span(&speed, 1));

    DedaduRavSynthesisResult result;
    result.encoderTokens = tokens;
    // Resolves the stage's model at call time and runs it, timing into the matching field of
    // result.timings. An empty model handle throws modelNotLoaded naming the stage's model file.
    const auto run = [&](DedaduRavStage stage, const Inputs& inputs) {
        const auto model = models(stage);
        if (!model) throw RavareDerIduzi::modelNotLoaded(std::string(modelFileName(stage)));
        return runStage(stage, *model, inputs, result.timings.field(stage));
    };
    // Fetches a named output and repacks it as dense float16 of the same shape, the form this code
    // feeds most later stages.
    const auto half = [](const std::string& name, const Model::Features& outputs,
                         DedaduRavStage stage) {
        const MultiArray array = outputArray(name, outputs, stage);
        return copyToFloat16(array.shape(), array);
    };

    // Each run replaces outputs, so every value a later stage needs is pulled into its own array
    // before the next run.
    auto outputs = run(DedaduRavStage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
    const MultiArray bertDur = half("bert_dur", outputs, DedaduRavStage::albert);

    outputs = run(DedaduRavStage::postAlbert, {{"bert_dur", bertDur},
                                               {"input_ids", ids},
                                               {"style_s", prosodyStyle},
                                               {"speed", speedArray},
                                               {"attention_mask", mask}});
    const std::vector<float> durations =
        floatValues(outputArray("duration", outputs, DedaduRavStage::postAlbert));
    // result.acousticFrames receives the frame total, and predDur has one int32 entry per
    // duration.
    const std::vector<std::int32_t> frames = roundedDurations(durations, result.acousticFrames);
    const MultiArray predDur =
        makeInt32Array({1, static_cast<std::int64_t>(frames.size())}, frames);
    const MultiArray d = half("d", outputs, DedaduRavStage::postAlbert);
    const MultiArray tEn = half("t_en", outputs, DedaduRavStage::postAlbert);

    outputs = run(DedaduRavStage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const MultiArray en = half("en", outputs, DedaduRavStage::alignment);
    const MultiArray asr = half("asr", outputs, DedaduRavStage::alignment);

    outputs = run(DedaduRavStage::prosody, {{"en", en}, {"style_s", prosodyStyle}});
    // F0 and N are kept as returned, because F0 is converted twice: to float32 for the noise stage
    // and to float16 for the vocoder.
    const MultiArray f0 = outputArray("F0", outputs, DedaduRavStage::prosody);
    const MultiArray n = outputArray("N", outputs, DedaduRavStage::prosody);

    outputs = run(DedaduRavStage::noise,
                  {{"F0_curve", copyToFloat32(f0.shape(), f0)}, {"style_timbre", noiseTimbre}});
    const MultiArray source0 = half("x_source_0", outputs, DedaduRavStage::noise);
    const MultiArray source1 = half("x_source_1", outputs, DedaduRavStage::noise);

    outputs = run(DedaduRavStage::vocoder, {{"asr", asr},
                                            {"F0_curve", copyToFloat16(f0.shape(), f0)},
                                            {"N_pred", copyToFloat16(n.shape(), n)},
                                            {"x_source_0", source0},
                                            {"x_source_1", source1},
                                            {"style_timbre", vocoderTimbre}});
    const MultiArray xPreOut = outputArray("x_pre", outputs, DedaduRavStage::vocoder);
    // The tail stage is fed x_pre as float32, unlike the float16 inputs of the earlier stages.
    const MultiArray xPre = copyToFloat32(xPreOut.shape(), xPreOut);

    outputs = run(DedaduRavStage::tail, {{"x_pre", xPre}});
    // The tail's audio output, flattened to floats, becomes the result's samples.
    result.samples = floatValues(outputArray("audio", outputs, DedaduRavStage::tail));
    return result;
}

}  // namespace DedaduRavSynthesizer

}  // namespace sonaveil
