#include "asr/support/SyntheticParakeet.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "ml/CallableModel.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace sonaveil::test {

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
using platform::ml::testing::ModelWriter;

namespace {

constexpr int frameSamples = 1280;
constexpr int modelWindowFrames = 188;
constexpr int projectionSize = 640;

}  // namespace

MultiArray input(const FeatureProvider& in, const std::string& name) {
    auto value = in.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no input " + name);
    return *value->multiArrayValue();
}

std::vector<Frame> blankFrames(int count, int blankId, const std::map<int, Frame>& tokens) {
    std::vector<Frame> frames(static_cast<std::size_t>(count), Frame{blankId, 1, 0.5f, {}, {}});
    for (const auto& [index, frame] : tokens) frames.at(static_cast<std::size_t>(index)) = frame;
    return frames;
}

MultiArray encoderOutput(const std::vector<Frame>& frames, int hiddenSize, bool hiddenMajor,
                         int topK) {
    const auto T = static_cast<std::int64_t>(frames.size());
    MultiArray out(hiddenMajor ? Shape{1, hiddenSize, T} : Shape{1, T, hiddenSize},
                   MultiArrayDataType::float32);
    for (std::int64_t t = 0; t < T; ++t) {
        const Frame& f = frames[static_cast<std::size_t>(t)];
        std::vector<double> values = {double(f.token), double(f.bin), double(f.probability),
                                      double(t)};
        for (int k = 0; k < topK; ++k)
            values.push_back(k < int(f.topKIds.size()) ? f.topKIds[k] : 0);
        for (int k = 0; k < topK; ++k)
            values.push_back(k < int(f.topKLogits.size()) ? f.topKLogits[k] : -100.0);
        for (std::size_t h = 0; h < values.size(); ++h) {
            const std::int64_t index[3] = {0, hiddenMajor ? std::int64_t(h) : t,
                                           hiddenMajor ? t : std::int64_t(h)};
            out.setValue(index, values[h]);
        }
    }
    return out;
}

std::vector<int> JointLog::frames() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& c : calls) out.push_back(c.frame);
    return out;
}

FeatureDescription arrayFeature(const std::string& name, const Shape& shape,
                                MultiArrayDataType type) {
    return FeatureDescription::multiArray(name, shape, type);
}

std::shared_ptr<Model> makeJoint(int hiddenSize, int topK, std::shared_ptr<JointLog> log,
                                 std::optional<int> onceBlankId) {
    ModelDescription d;
    d.inputDescriptions = {
        arrayFeature("encoder_step", {1, hiddenSize, 1}, MultiArrayDataType::float32),
        arrayFeature("decoder_step", {1, projectionSize, 1}, MultiArrayDataType::float32)};
    d.outputDescriptions = {arrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32),
                            arrayFeature("token_prob", {1, 1, 1}, MultiArrayDataType::float32),
                            arrayFeature("duration", {1, 1, 1}, MultiArrayDataType::int32)};
    if (topK > 0) {
        d.outputDescriptions.push_back(
            arrayFeature("top_k_ids", {1, 1, topK}, MultiArrayDataType::int32));
        d.outputDescriptions.push_back(
            arrayFeature("top_k_logits", {1, 1, topK}, MultiArrayDataType::float32));
    }
    return CallableModel::make(d, [topK, log, onceBlankId](const FeatureProvider& in, ModelState*) {
        const MultiArray enc = input(in, "encoder_step");
        const MultiArray dec = input(in, "decoder_step");
        auto element = [&](std::int64_t h) {
            const std::int64_t index[3] = {0, h, 0};
            return enc.value(index);
        };
        if (log) {
            const std::int64_t d0[3] = {0, 0, 0};
            const std::int64_t d1[3] = {0, 1, 0};
            std::lock_guard lock(log->mutex);
            log->calls.push_back({int(element(3)), int(dec.value(d0)), int(dec.value(d1))});
        }
        const std::int64_t d0[3] = {0, 0, 0};
        const bool seen = onceBlankId && element(0) != *onceBlankId && dec.value(d0) == element(0);
        Model::Features out;
        MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
        token.setValue(0, seen ? *onceBlankId : element(0));
        MultiArray bin({1, 1, 1}, MultiArrayDataType::int32);
        bin.setValue(0, seen ? 1 : element(1));
        MultiArray prob({1, 1, 1}, MultiArrayDataType::float32);
        prob.setValue(0, element(2));
        out.emplace("token_id", token);
        out.emplace("duration", bin);
        out.emplace("token_prob", prob);
        if (topK > 0) {
            MultiArray ids({1, 1, topK}, MultiArrayDataType::int32);
            MultiArray logits({1, 1, topK}, MultiArrayDataType::float32);
            for (int k = 0; k < topK; ++k) {
                ids.setValue(k, element(4 + k));
                logits.setValue(k, element(4 + topK + k));
            }
            out.emplace("top_k_ids", ids);
            out.emplace("top_k_logits", logits);
        }
        return out;
    });
}

std::shared_ptr<Model> makeDecoder(int layers, std::shared_ptr<std::atomic<int>> runs) {
    const Shape state = {layers, 1, projectionSize};
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                           arrayFeature("target_length", {1}, MultiArrayDataType::int32),
                           arrayFeature("h_in", state, MultiArrayDataType::float32),
                           arrayFeature("c_in", state, MultiArrayDataType::float32)};
    d.outputDescriptions = {
        arrayFeature("decoder", {1, projectionSize, 1}, MultiArrayDataType::float32),
        arrayFeature("h_out", state, MultiArrayDataType::float32),
        arrayFeature("c_out", state, MultiArrayDataType::float32)};
    return CallableModel::make(d, [runs](const FeatureProvider& in, ModelState*) {
        if (runs) ++*runs;
        const double target = input(in, "targets").value(0);
        const MultiArray h = input(in, "h_in");
        const MultiArray c = input(in, "c_in");
        MultiArray hOut(h.shape(), MultiArrayDataType::float32);
        MultiArray cOut(c.shape(), MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < h.count(); ++i) {
            hOut.setValue(i, h.value(i) + 1.0);
            cOut.setValue(i, c.value(i) + target);
        }
        MultiArray projection({1, projectionSize, 1}, MultiArrayDataType::float32);
        projection.setValue(0, target);
        projection.setValue(1, hOut.value(0));
        Model::Features out;
        out.emplace("decoder", projection);
        out.emplace("h_out", hOut);
        out.emplace("c_out", cOut);
        return out;
    });
}

std::shared_ptr<Model> makePreprocessor(int windowFrames) {
    ModelDescription d;
    const std::int64_t windowSamples =
        windowFrames == modelWindowFrames ? 240000 : std::int64_t(windowFrames) * frameSamples;
    d.inputDescriptions = {
        arrayFeature("audio_signal", {1, windowSamples}, MultiArrayDataType::float32),
        arrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
    d.outputDescriptions = {arrayFeature("mel", {1, windowFrames, 4}, MultiArrayDataType::float32),
                            arrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    return CallableModel::make(d, [windowFrames](const FeatureProvider& in, ModelState*) {
        const MultiArray audio = input(in, "audio_signal");
        MultiArray mel({1, windowFrames, 4}, MultiArrayDataType::float32);
        for (std::int64_t f = 0; f < windowFrames; ++f) {
            for (std::int64_t k = 0; k < 4; ++k) {
                const std::int64_t sample = f * frameSamples + k;
                if (sample < audio.count()) mel.setValue(f * 4 + k, audio.value(sample));
            }
        }
        Model::Features out;
        out.emplace("mel", mel);
        out.emplace("mel_length", input(in, "audio_length").clone());
        return out;
    });
}

std::shared_ptr<Model> makeEncoder(int hiddenSize, int windowFrames) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("mel", {1, windowFrames, 4}, MultiArrayDataType::float32),
                           arrayFeature("mel_length", {1}, MultiArrayDataType::int32)};
    d.outputDescriptions = {
        arrayFeature("encoder", {1, hiddenSize, windowFrames}, MultiArrayDataType::float32),
        arrayFeature("encoder_length", {1}, MultiArrayDataType::int32)};
    return CallableModel::make(
        d, [hiddenSize, windowFrames](const FeatureProvider& in, ModelState*) {
            const MultiArray mel = input(in, "mel");
            MultiArray enc({1, hiddenSize, windowFrames}, MultiArrayDataType::float32);
            for (std::int64_t f = 0; f < windowFrames; ++f) {
                for (std::int64_t k = 0; k < 4; ++k) {
                    const std::int64_t index[3] = {0, k, f};
                    enc.setValue(index, mel.value(f * 4 + k));
                }
            }
            MultiArray length({1}, MultiArrayDataType::int32);
            length.setValue(0, std::ceil(input(in, "mel_length").value(0) / frameSamples));
            Model::Features out;
            out.emplace("encoder", enc);
            out.emplace("encoder_length", length);
            return out;
        });
}

std::vector<float> recording(const std::vector<Frame>& frames, std::size_t sampleCount) {
    std::vector<float> samples(sampleCount, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const float values[4] = {float(frames[f].token), float(frames[f].bin),
                                 frames[f].probability, float(f)};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t i = f * frameSamples + k;
            if (i < sampleCount) samples[i] = values[k];
        }
    }
    return samples;
}

std::vector<float> helloWorldRecording(int blankId, std::size_t sampleCount) {
    const std::map<int, Frame> tokens = {{2, {5, 1, 0.9f}}, {3, {6, 2, 0.8f}}, {10, {7, 1, 1.0f}}};
    const int frames = static_cast<int>((sampleCount + frameSamples - 1) / frameSamples);
    return recording(blankFrames(frames, blankId, tokens), sampleCount);
}

std::filesystem::path writeV3ModelSet(const std::filesystem::path& root,
                                      const std::string& vocabularyJson) {
    using W = ModelWriter;
    const std::filesystem::path folder = root / "parakeet-tdt-0.6b-v3";
    std::filesystem::create_directories(folder);

    // Preprocessor: the first four samples of every frame; zeros complete the last partial frame
    // so that a full window gives 188 frames as the real encoder does.
    W pre;
    pre.input("audio_signal", "fp32", {1, 240000}).input("audio_length", "int32", {1});
    pre.weight("tail", "fp32", {1, 640}, std::vector<float>(640, 0.0f));
    pre.op("padded", W::type("fp32", {1, modelWindowFrames * frameSamples}), "concat",
           {{"values", W::tuple({"audio_signal", "tail"})},
            {"axis", W::int32(-1)},
            {"interleave", W::boolean(false)}});
    pre.op("framed", W::type("fp32", {1, modelWindowFrames, frameSamples}), "reshape",
           {{"x", "padded"}, {"shape", W::ints({1, modelWindowFrames, frameSamples})}});
    pre.op("mel", W::type("fp32", {1, modelWindowFrames, 4}), "slice_by_index",
           {{"x", "framed"},
            {"begin", W::ints({0, 0, 0})},
            {"end", W::ints({1, modelWindowFrames, 4})}});
    pre.op("mel_length", W::type("int32", {1}), "add", {{"x", "audio_length"}, {"y", W::int32(0)}});
    pre.output("mel").output("mel_length").write(folder / "Preprocessor.mlmodelc");

    // Encoder: each frame's four values into the first four of 1024 channels, hidden-major.
    W enc;
    enc.input("mel", "fp32", {1, modelWindowFrames, 4}).input("mel_length", "int32", {1});
    std::vector<float> projection(4 * 1024, 0.0f);
    for (int k = 0; k < 4; ++k) projection[static_cast<std::size_t>(k * 1024 + k)] = 1.0f;
    enc.weight("proj", "fp32", {4, 1024}, projection);
    enc.op("wide", W::type("fp32", {1, modelWindowFrames, 1024}), "matmul",
           {{"x", "mel"}, {"y", "proj"}});
    enc.op("encoder", W::type("fp32", {1, 1024, modelWindowFrames}), "transpose",
           {{"x", "wide"}, {"perm", W::ints({0, 2, 1})}});
    enc.op("len_f", W::type("fp32", {1}), "cast", {{"x", "mel_length"}, {"dtype", W::str("fp32")}});
    enc.op("len_up", W::type("fp32", {1}), "add", {{"x", "len_f"}, {"y", W::fp32(1279)}});
    enc.op("len_frames", W::type("fp32", {1}), "real_div", {{"x", "len_up"}, {"y", W::fp32(1280)}});
    enc.op("encoder_length", W::type("int32", {1}), "cast",
           {{"x", "len_frames"}, {"dtype", W::str("int32")}});
    enc.output("encoder").output("encoder_length").write(folder / "Encoder.mlmodelc");

    // Decoder: the projection repeats the target; h counts the runs.
    W dec;
    dec.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {2, 1, projectionSize})
        .input("c_in", "fp32", {2, 1, projectionSize});
    dec.weight("zeros", "fp32", {1, projectionSize, 1}, std::vector<float>(projectionSize, 0.0f));
    dec.op("t_f", W::type("fp32", {1, 1}), "cast", {{"x", "targets"}, {"dtype", W::str("fp32")}});
    dec.op("t_3", W::type("fp32", {1, 1, 1}), "reshape",
           {{"x", "t_f"}, {"shape", W::ints({1, 1, 1})}});
    dec.op("decoder", W::type("fp32", {1, projectionSize, 1}), "add",
           {{"x", "t_3"}, {"y", "zeros"}});
    dec.op("h_out", W::type("fp32", {2, 1, projectionSize}), "add",
           {{"x", "h_in"}, {"y", W::fp32(1)}});
    dec.op("c_out", W::type("fp32", {2, 1, projectionSize}), "add",
           {{"x", "c_in"}, {"y", W::fp32(0)}});
    dec.output("decoder").output("h_out").output("c_out").write(folder / "Decoder.mlmodelc");

    // Joint: token, bin and probability are elements 0, 1 and 2 of the encoder step.
    W joint;
    joint.input("encoder_step", "fp32", {1, 1024, 1})
        .input("decoder_step", "fp32", {1, projectionSize, 1});
    auto element = [&](const std::string& name, int h) {
        joint.op(name, W::type("fp32", {1, 1, 1}), "slice_by_index",
                 {{"x", "encoder_step"},
                  {"begin", W::ints({0, h, 0})},
                  {"end", W::ints({1, h + 1, 1})}});
    };
    element("token_f", 0);
    element("bin_f", 1);
    element("token_prob", 2);
    joint.op("token_id", W::type("int32", {1, 1, 1}), "cast",
             {{"x", "token_f"}, {"dtype", W::str("int32")}});
    joint.op("duration", W::type("int32", {1, 1, 1}), "cast",
             {{"x", "bin_f"}, {"dtype", W::str("int32")}});
    joint.output("token_id").output("token_prob").output("duration");
    joint.write(folder / "JointDecisionv3.mlmodelc");

    std::ofstream(folder / "parakeet_vocab.json") << vocabularyJson;
    return folder;
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "parakeet-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace sonaveil::test
