/*
 * Builds fake CTC models whose outputs are copied from the audio, so a test can put chosen logits
 * on chosen frames. recording and recordingOf write each frame's logits into samples. makeMel
 * copies the first `entries` samples of every 1280-sample frame into entry-major features.
 * makeEncoder reorders those features into the head layout asked for. Both models can share one
 * ModelLog, and its vectors are only touched under its mutex. writeModelSet expresses the same mel
 * and encoder pipeline as ModelWriter ops on disk.
 */
#include "vocabulary/support/SyntheticCtc.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "asr/support/SyntheticParakeet.hpp"
#include "ml/CallableModel.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace sonaveil::test::ctc {

using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::ModelState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayConstraint;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

using sonaveil::test::input;

// Only a named shape gets a multi-array constraint; passing nullopt leaves the feature
// unconstrained.
FeatureDescription feature(const std::string& name, std::optional<Shape> shape,
                           MultiArrayDataType type = MultiArrayDataType::float32) {
    FeatureDescription d;
    d.name = name;
    if (shape) {
        MultiArrayConstraint constraint;
        constraint.shape = *shape;
        constraint.dataType = type;
        d.multiArrayConstraint = constraint;
    }
    return d;
}

// A head array, optionally with padded rows so that dense reading would go wrong.
MultiArray headArray(const Shape& shape, MultiArrayDataType type, bool padded) {
    // Unpadded heads use the plain constructor; padded heads get hand-built strides that widen
    // only the last axis by 3 elements.
    if (!padded) return MultiArray(shape, type);
    Shape strides(shape.size(), 1);
    std::int64_t stride = 1;
    // Strides are built from the last axis outward; for {1,188,8} this gives strides {2068,11,1},
    // and the loop ends with stride 2068, the element count including padding.
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= shape[k] + (k + 1 == shape.size() ? 3 : 0);
    }
    const std::size_t bytes = static_cast<std::size_t>(stride) * platform::ml::elementSize(type);
    void* memory = std::calloc(bytes, 1);
    // Garbage in the padding: reading it would show.
    auto* raw = static_cast<unsigned char*>(memory);
    // Every byte, padding included, is first set to 0x41; the loop below then zeroes only the
    // logical elements, so the padding keeps the garbage.
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = 0x41;
    // The array owns the calloc'd block and frees it through this deleter.
    MultiArray array(memory, shape, type, strides, [](void* p) { std::free(p); });
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
    return array;
}

}  // namespace

std::shared_ptr<Model> makeMel(const MelOptions& options, std::shared_ptr<ModelLog> log) {
    const int E = options.entries;
    const Shape audioShape = options.audioRank2 ? Shape{1, windowSamples} : Shape{windowSamples};
    const MultiArrayDataType audioType =
        options.float16Audio ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
    const Shape featureShape =
        options.rank4Features ? Shape{1, E, windowFrames, 1} : Shape{1, E, windowFrames};
    ModelDescription d;
    d.inputDescriptions = {feature("audio", audioShape, audioType),
                           feature("audio_length", Shape{1}, MultiArrayDataType::int32)};
    d.outputDescriptions = {feature("melspectrogram_features", featureShape)};
    if (options.melLengthOutput)
        d.outputDescriptions.push_back(feature("mel_length", Shape{1}, MultiArrayDataType::int32));
    // The lambda captures options, the shapes and the log by value, so the model outlives the
    // caller's arguments.
    return CallableModel::make(d, [=](const FeatureProvider& in, ModelState*) {
        const MultiArray audio = input(in, "audio");
        const int length = static_cast<int>(input(in, "audio_length").value(0));
        if (log) {
            std::lock_guard lock(log->mutex);
            log->audioShapes.push_back(audio.shape());
            log->audioTypes.push_back(audio.dataType());
            log->audioLengths.push_back(length);
            log->firstSamples.push_back(static_cast<float>(audio.value(0)));
        }
        MultiArray features(featureShape, MultiArrayDataType::float32);
        for (std::int64_t f = 0; f < windowFrames; ++f) {
            for (std::int64_t k = 0; k < E; ++k) {
                // Frame f starts at f*1280, shifted by sampleOffset; for example f=2, offset 0,
                // k=3 reads sample 2563. Samples past the audio's end leave that feature
                // unwritten.
                const std::int64_t sample = f * frameSamples + options.sampleOffset + k;
                if (sample >= audio.count()) continue;
                std::vector<std::int64_t> index = {0, k, f};
                if (options.rank4Features) index.push_back(0);
                features.setValue(index, audio.value(sample));
            }
        }
        Model::Features out;
        out.emplace("melspectrogram_features", features);
        if (options.melLengthOutput) {
            // The mel_length output exists only when the option holds a value, and it carries that
            // value whatever the audio length.
            MultiArray melLength({1}, MultiArrayDataType::int32);
            melLength.setValue(0, *options.melLengthOutput);
            out.emplace("mel_length", melLength);
        }
        return out;
    });
}

std::shared_ptr<Model> makeEncoder(const EncoderOptions& options, std::shared_ptr<ModelLog> log) {
    const int E = options.entries;
    const MultiArrayDataType headType =
        options.float16Head ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
    // A shapeOverride wins over the layout choice.
    const Shape headShape = options.shapeOverride ? *options.shapeOverride
                            : options.layout == HeadLayout::frameMajor
                                ? Shape{1, windowFrames, E}
                                : Shape{1, E, 1, windowFrames};
    ModelDescription d;
    // The features input has no shape constraint, so this encoder accepts either rank the mel
    // model can produce.
    d.inputDescriptions = {feature("melspectrogram_features", std::nullopt),
                           feature("mel_length", Shape{1}, MultiArrayDataType::int32),
                           feature("input_1", Shape{1, 1, 1, 1}, MultiArrayDataType::float16)};
    if (options.rawHead) d.outputDescriptions.push_back(feature("ctc_head_raw_output", headShape));
    if (options.softmaxHead) d.outputDescriptions.push_back(feature("ctc_head_output", headShape));
    return CallableModel::make(d, [=](const FeatureProvider& in, ModelState*) {
        const MultiArray features = input(in, "melspectrogram_features");
        if (log) {
            std::lock_guard lock(log->mutex);
            log->melLengths.push_back(static_cast<int>(input(in, "mel_length").value(0)));
            log->input1.push_back(input(in, "input_1").value(0));
        }
        // Rank 4 is detected from the features actually received rather than from any option.
        const bool rank4 = features.shape().size() == 4;
        auto logit = [&](std::int64_t t, std::int64_t v) {
            std::vector<std::int64_t> index = {0, v, t};
            if (rank4) index.push_back(0);
            return features.value(index);
        };
        auto fill = [&](double sign) {
            MultiArray head = headArray(headShape, headType, options.paddedHead);
            // With an override the head is returned unwritten, so no logits reach it.
            if (options.shapeOverride) return head;
            for (std::int64_t t = 0; t < windowFrames; ++t) {
                for (std::int64_t v = 0; v < E; ++v) {
                    const std::vector<std::int64_t> index =
                        options.layout == HeadLayout::frameMajor
                            ? std::vector<std::int64_t>{0, t, v}
                            : std::vector<std::int64_t>{0, v, 0, t};
                    // Frame-major writes [0,t,v] and entry-major writes [0,v,0,t], but both read
                    // the same logit(t, v).
                    head.setValue(index, sign * logit(t, v));
                }
            }
            return head;
        };
        Model::Features out;
        if (options.rawHead) out.emplace("ctc_head_raw_output", fill(1.0));
        // Beside a raw head the post-softmax head holds other values, so using it would show.
        if (options.softmaxHead) out.emplace("ctc_head_output", fill(options.rawHead ? -1.0 : 1.0));
        return out;
    });
}

CtcModels makeModels(const MelOptions& mel, const EncoderOptions& encoder,
                     std::shared_ptr<ModelLog> log) {
    CtcModels models;
    models.melSpectrogram = makeMel(mel, log);
    models.encoder = makeEncoder(encoder, log);
    // The configuration always comes from CtcModels::defaultConfiguration, whatever options were
    // given.
    models.configuration = CtcModels::defaultConfiguration();
    return models;
}

// Each frame's logits are written at f*1280 and again at f*1280+640. For frame 1, entry 0 lands on
// samples 1280 and 1920. Writes past sampleCount are dropped.
std::vector<float> recordingOf(const std::vector<std::vector<float>>& logits,
                               std::size_t sampleCount) {
    std::vector<float> samples(sampleCount, 0.0f);
    for (std::size_t f = 0; f < logits.size(); ++f) {
        for (std::size_t copy : {std::size_t{0}, std::size_t{640}}) {
            for (std::size_t k = 0; k < logits[f].size(); ++k) {
                const std::size_t i = f * frameSamples + copy + k;
                if (i < sampleCount) samples[i] = logits[f][k];
            }
        }
    }
    return samples;
}

std::vector<float> recording(std::size_t sampleCount, int blankId,
                             const std::map<int, int>& tokensAtFrames, float high) {
    // The frame count rounds up: 240000 samples give 187.5, which becomes 188 frames.
    const std::size_t frames = (sampleCount + frameSamples - 1) / frameSamples;
    std::vector<std::vector<float>> logits(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto it = tokensAtFrames.find(static_cast<int>(f));
        const int hot = it != tokensAtFrames.end() ? it->second : blankId;
        // Each row is sized to the larger of the two ids plus one, so both indices fit. For hot=3
        // and blank=0 the row is {0,0,0,high}. A frame not in the map marks only blankId high.
        logits[f].assign(static_cast<std::size_t>(std::max(hot, blankId) + 1), 0.0f);
        logits[f][static_cast<std::size_t>(hot)] = high;
    }
    return recordingOf(logits, sampleCount);
}

std::filesystem::path writeModelSet(const std::filesystem::path& root, int entries,
                                    const std::string& vocabularyJson,
                                    const std::string& tokenizerJson) {
    using W = platform::ml::testing::ModelWriter;
    // The folder name is fixed, and it is created along with any missing parents.
    const std::filesystem::path folder = root / "parakeet-ctc-110m-coreml";
    std::filesystem::create_directories(folder);
    const std::int64_t E = entries;

    // Features: the first `entries` samples of every 1280-sample frame, entry-major; zeros
    // complete the last partial frame.
    W mel;
    mel.input("audio", "fp32", {1, windowSamples}).input("audio_length", "int32", {1});
    // The 640 zero samples make the padded length 240640, which is exactly 188*1280, so the
    // reshape below is exact.
    mel.weight("tail", "fp32", {1, 640}, std::vector<float>(640, 0.0f));
    mel.op("padded", W::type("fp32", {1, windowFrames * frameSamples}), "concat",
           {{"values", W::tuple({"audio", "tail"})},
            {"axis", W::int32(-1)},
            {"interleave", W::boolean(false)}});
    mel.op("framed", W::type("fp32", {1, windowFrames, frameSamples}), "reshape",
           {{"x", "padded"}, {"shape", W::ints({1, windowFrames, frameSamples})}});
    // The slice keeps samples [0, E) of each frame, matching makeMel with a zero sampleOffset.
    mel.op(
        "picked", W::type("fp32", {1, windowFrames, E}), "slice_by_index",
        {{"x", "framed"}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, windowFrames, E})}});
    mel.op("melspectrogram_features", W::type("fp32", {1, E, windowFrames}), "transpose",
           {{"x", "picked"}, {"perm", W::ints({0, 2, 1})}});
    mel.output("melspectrogram_features").write(folder / "MelSpectrogram.mlmodelc");

    // The head: the features frame-major, as raw logits.
    W encoder;
    encoder.input("melspectrogram_features", "fp32", {1, E, windowFrames})
        .input("mel_length", "int32", {1})
        .input("input_1", "fp16", {1, 1, 1, 1});
    // Transposing back gives the frame-major raw head [1,188,E]. mel_length and input_1 are
    // declared as inputs but never used.
    encoder.op("ctc_head_raw_output", W::type("fp32", {1, windowFrames, E}), "transpose",
               {{"x", "melspectrogram_features"}, {"perm", W::ints({0, 2, 1})}});
    encoder.output("ctc_head_raw_output").write(folder / "AudioEncoder.mlmodelc");

    // The vocabulary and tokenizer texts are written exactly as given, with no checks.
    std::ofstream(folder / "vocab.json") << vocabularyJson;
    std::ofstream(folder / "tokenizer.json") << tokenizerJson;
    return folder;
}

}  // namespace sonaveil::test::ctc
