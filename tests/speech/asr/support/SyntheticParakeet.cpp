#include "asr/support/SyntheticParakeet.hpp"

#include <cmath>
#include <fstream>
#include <random>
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

// Each encoder frame spans 1280 samples; the recordings, both preprocessors and every length
// computation place or count frame values with this stride.
constexpr int frameSamples = 1280;
// 188 frames of 1280 samples make 240640 samples, 640 more than the 240000-sample input window;
// that gap is why the on-disk preprocessor appends a 640-sample tail.
constexpr int modelWindowFrames = 188;
// Width of the decoder projection and of each layer's h and c state rows.
constexpr int projectionSize = 640;

}  // namespace

// Returns a copy of the named multi-array and throws runtime_error naming the feature when it is
// absent or not a multi-array, so a misspelt feature name stops the model call at once.
MultiArray input(const FeatureProvider& in, const std::string& name) {
    auto value = in.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no input " + name);
    return *value->multiArrayValue();
}

// Every filler frame is the blank with bin 1 and probability 0.5. at() throws std::out_of_range
// for a key outside [0, count): with count 10, key 10 throws, and so does a negative key once it
// is cast to size_t.
std::vector<Frame> blankFrames(int count, int blankId, const std::map<int, Frame>& tokens) {
    std::vector<Frame> frames(static_cast<std::size_t>(count), Frame{blankId, 1, 0.5f, {}, {}});
    for (const auto& [index, frame] : tokens) frames.at(static_cast<std::size_t>(index)) = frame;
    return frames;
}

// For each frame t it builds 4 + 2*topK values and stores value h at channel h of column t
// (hidden-major) or row t (time-major). Example: with topK 2, ids {9} and logits {1.5}, the values
// are token, bin, probability, t, 9, 0, 1.5, -100. hiddenSize must leave room for all of them,
// e.g. at least 8 for topK 2.
MultiArray encoderOutput(const std::vector<Frame>& frames, int hiddenSize, bool hiddenMajor,
                         int topK) {
    const auto T = static_cast<std::int64_t>(frames.size());
    MultiArray out(hiddenMajor ? Shape{1, hiddenSize, T} : Shape{1, T, hiddenSize},
                   MultiArrayDataType::float32);
    for (std::int64_t t = 0; t < T; ++t) {
        const Frame& f = frames[static_cast<std::size_t>(t)];
        std::vector<double> values = {double(f.token), double(f.bin), double(f.probability),
                                      double(t)};
        // Ids missing from the frame's list are padded with 0 and missing logits with -100, so a
        // short list still fills all topK slots.
        for (int k = 0; k < topK; ++k)
            values.push_back(k < int(f.topKIds.size()) ? f.topKIds[k] : 0);
        for (int k = 0; k < topK; ++k)
            values.push_back(k < int(f.topKLogits.size()) ? f.topKLogits[k] : -100.0);
        for (std::size_t h = 0; h < values.size(); ++h) {
            // The first index is the batch; the other two swap with the layout, giving {0, h, t}
            // hidden-major and {0, t, h} time-major.
            const std::int64_t index[3] = {0, hiddenMajor ? std::int64_t(h) : t,
                                           hiddenMajor ? t : std::int64_t(h)};
            out.setValue(index, values[h]);
        }
    }
    return out;
}

// Takes the same mutex the joint locks when logging, then copies the frame index of each call in
// call order.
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

// The description declares the shapes a Parakeet joint has. The callable answers from the single
// encoder step it is given: element 0 is the token, 1 the duration, 2 the probability, and 4..
// hold the top-K lists laid out by encoderOutput.
std::shared_ptr<Model> makeJoint(int hiddenSize, int topK, std::shared_ptr<JointLog> log,
                                 std::optional<int> onceBlankId) {
    ModelDescription d;
    d.inputDescriptions = {
        arrayFeature("encoder_step", {1, hiddenSize, 1}, MultiArrayDataType::float32),
        arrayFeature("decoder_step", {1, projectionSize, 1}, MultiArrayDataType::float32)};
    d.outputDescriptions = {arrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32),
                            arrayFeature("token_prob", {1, 1, 1}, MultiArrayDataType::float32),
                            arrayFeature("duration", {1, 1, 1}, MultiArrayDataType::int32)};
    // The top-K outputs are declared only when topK > 0, so a joint built with the default has
    // exactly three outputs.
    if (topK > 0) {
        d.outputDescriptions.push_back(
            arrayFeature("top_k_ids", {1, 1, topK}, MultiArrayDataType::int32));
        d.outputDescriptions.push_back(
            arrayFeature("top_k_logits", {1, 1, topK}, MultiArrayDataType::float32));
    }
    // The lambda keeps its own copy of the log pointer, so the log lives at least as long as the
    // model.
    return CallableModel::make(d, [topK, log, onceBlankId](const FeatureProvider& in, ModelState*) {
        const MultiArray enc = input(in, "encoder_step");
        const MultiArray dec = input(in, "decoder_step");
        // Reads channel h of the one time step; the encoder step has shape [1, hiddenSize, 1].
        auto element = [&](std::int64_t h) {
            const std::int64_t index[3] = {0, h, 0};
            return enc.value(index);
        };
        // Records element 3 (the frame's own index) together with decoder elements 0 and 1, the
        // token the projection was made for and the state's run count from makeDecoder.
        if (log) {
            const std::int64_t d0[3] = {0, 0, 0};
            const std::int64_t d1[3] = {0, 1, 0};
            std::lock_guard lock(log->mutex);
            log->calls.push_back({int(element(3)), int(dec.value(d0)), int(dec.value(d1))});
        }
        const std::int64_t d0[3] = {0, 0, 0};
        // True only with onceBlankId set, a non-blank frame token, and a decoder projection
        // already made for that token. Example: the frame holds token 5 with bin 2 and the last
        // decoder target was 5, so the joint answers the blank with duration 1 and the search
        // moves on.
        const bool seen = onceBlankId && element(0) != *onceBlankId && dec.value(d0) == element(0);
        Model::Features out;
        MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
        // A [1, 1, 1] array has one element, so flat index 0 addresses it.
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
            // Ids come from elements 4..4+topK-1 and logits from the next topK elements, the order
            // encoderOutput writes them in.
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

// The state shape is [layers, 1, 640]. Each call adds 1 to every h element and adds the target to
// every c element, so a caller that feeds h_out back as h_in sees element 1 of the projection
// count the runs: 1, 2, 3 from a zero state. A state reset or dropped between calls shows up as a
// repeated count.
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
        // Counts every prediction run, including runs whose output the caller later discards.
        if (runs) ++*runs;
        // Only element 0 of targets is read; target_length is declared but the callable ignores
        // it.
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
        // Element 0 echoes the target and element 1 is h_in[0] + 1, the run count; the joint's log
        // reads exactly these two elements.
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
    // At the real 188 frames the window is the 240000 samples of the real model, so the last frame
    // is partial; any other frame count gets a whole number of frames, e.g. 376 frames take 376 *
    // 1280 = 481280 samples.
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
                // Keeps the first four samples of frame f. Samples past the end of the given audio
                // are skipped, so a shorter array does not read out of bounds.
                if (sample < audio.count()) mel.setValue(f * 4 + k, audio.value(sample));
            }
        }
        Model::Features out;
        out.emplace("mel", mel);
        // mel_length carries the sample count, not a frame count; the encoder is the one that
        // divides by 1280.
        out.emplace("mel_length", input(in, "audio_length").clone());
        return out;
    });
}

// Copies each frame's four mel values into channels 0..3 of its column in a [1, hiddenSize,
// windowFrames] output, so the joint finds token, bin and probability at channels 0, 1 and 2.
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
            // Divides the sample count by 1280 and rounds up: 48000 samples give 37.5, then 38
            // frames.
            length.setValue(0, std::ceil(input(in, "mel_length").value(0) / frameSamples));
            Model::Features out;
            out.emplace("encoder", enc);
            out.emplace("encoder_length", length);
            return out;
        });
}

// Starts from silence and writes (token, bin, probability, f) into the first four samples of frame
// f; the rest of each frame stays 0.
std::vector<float> recording(const std::vector<Frame>& frames, std::size_t sampleCount) {
    std::vector<float> samples(sampleCount, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const float values[4] = {float(frames[f].token), float(frames[f].bin),
                                 frames[f].probability, float(f)};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t i = f * frameSamples + k;
            // Frames that begin past sampleCount are cut off, so the caller should size
            // sampleCount to cover every frame that carries a token.
            if (i < sampleCount) samples[i] = values[k];
        }
    }
    return samples;
}

std::vector<float> helloWorldRecording(int blankId, std::size_t sampleCount) {
    const std::map<int, Frame> tokens = {{2, {5, 1, 0.9f}}, {3, {6, 2, 0.8f}}, {10, {7, 1, 1.0f}}};
    // Rounds the frame count up: the 48000 default gives 38 frames. sampleCount must exceed 12800
    // (more than 10 frames), or blankFrames throws for the token on frame 10.
    const int frames = static_cast<int>((sampleCount + frameSamples - 1) / frameSamples);
    return recording(blankFrames(frames, blankId, tokens), sampleCount);
}

// Writes four rule models and the vocabulary; create_directories succeeds when the folder already
// exists.
std::filesystem::path writeV3ModelSet(const std::filesystem::path& root,
                                      const std::string& vocabularyJson) {
    using W = ModelWriter;
    const std::filesystem::path folder = root / "parakeet-tdt-0.6b-v3";
    std::filesystem::create_directories(folder);

    // Preprocessor: the first four samples of every frame; zeros complete the last partial frame
    // so that a full window gives 188 frames as the real encoder does.
    W pre;
    pre.input("audio_signal", "fp32", {1, 240000}).input("audio_length", "int32", {1});
    // 240000 samples plus these 640 zeros make 240640 = 188 * 1280, so the reshape below divides
    // exactly into frames.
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
    // Adding 0 puts the unchanged sample count out under the name mel_length; as in
    // makePreprocessor, the frame count is left to the encoder.
    pre.op("mel_length", W::type("int32", {1}), "add", {{"x", "audio_length"}, {"y", W::int32(0)}});
    pre.output("mel").output("mel_length").write(folder / "Preprocessor.mlmodelc");

    // Encoder: each frame's four values into the first four of 1024 channels, hidden-major.
    W enc;
    enc.input("mel", "fp32", {1, modelWindowFrames, 4}).input("mel_length", "int32", {1});
    std::vector<float> projection(4 * 1024, 0.0f);
    // In the [4, 1024] matrix, row k has a 1 in column k, so the matmul copies the four values
    // into channels 0..3 and leaves the others 0.
    for (int k = 0; k < 4; ++k) projection[static_cast<std::size_t>(k * 1024 + k)] = 1.0f;
    enc.weight("proj", "fp32", {4, 1024}, projection);
    enc.op("wide", W::type("fp32", {1, modelWindowFrames, 1024}), "matmul",
           {{"x", "mel"}, {"y", "proj"}});
    enc.op("encoder", W::type("fp32", {1, 1024, modelWindowFrames}), "transpose",
           {{"x", "wide"}, {"perm", W::ints({0, 2, 1})}});
    // The frame count is (samples + 1279) / 1280 in fp32, then cast to int32: 48000 samples give
    // 49279 / 1280, about 38.5.
    enc.op("len_f", W::type("fp32", {1}), "cast", {{"x", "mel_length"}, {"dtype", W::str("fp32")}});
    // 1279 and 1280 spelled as converters write constants: a hexadecimal and a decimal float.
    enc.op("len_up", W::type("fp32", {1}), "add", {{"x", "len_f"}, {"y", "fp32(0x1.3fcp+10)"}});
    enc.op("len_frames", W::type("fp32", {1}), "real_div",
           {{"x", "len_up"}, {"y", "fp32(1280.0)"}});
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
    // Adding the [1, 1, 1] target to 640 zeros broadcasts it, so every projection element equals
    // the target; unlike makeDecoder, element 1 does not hold a run count here.
    dec.op("decoder", W::type("fp32", {1, projectionSize, 1}), "add",
           {{"x", "t_3"}, {"y", "zeros"}});
    // h counts runs by adding 1 on each call, and c passes through unchanged.
    dec.op("h_out", W::type("fp32", {2, 1, projectionSize}), "add",
           {{"x", "h_in"}, {"y", W::fp32(1)}});
    dec.op("c_out", W::type("fp32", {2, 1, projectionSize}), "add",
           {{"x", "c_in"}, {"y", W::fp32(0)}});
    dec.output("decoder").output("h_out").output("c_out").write(folder / "Decoder.mlmodelc");

    // Joint: token, bin and probability are elements 0, 1 and 2 of the encoder step.
    W joint;
    // decoder_step is declared to match the real interface, but no operation below reads it, so
    // the decision depends on the encoder step alone.
    joint.input("encoder_step", "fp32", {1, 1024, 1})
        .input("decoder_step", "fp32", {1, projectionSize, 1});
    // Slices the single channel h of the encoder step into a [1, 1, 1] value named as given.
    auto element = [&](const std::string& name, int h) {
        joint.op(name, W::type("fp32", {1, 1, 1}), "slice_by_index",
                 {{"x", "encoder_step"},
                  {"begin", W::ints({0, h, 0})},
                  {"end", W::ints({1, h + 1, 1})}});
    };
    element("token_f", 0);
    element("bin_f", 1);
    element("token_prob", 2);
    // Token and bin are cast to int32; token_prob stays the fp32 slice of channel 2.
    joint.op("token_id", W::type("int32", {1, 1, 1}), "cast",
             {{"x", "token_f"}, {"dtype", W::str("int32")}});
    joint.op("duration", W::type("int32", {1, 1, 1}), "cast",
             {{"x", "bin_f"}, {"dtype", W::str("int32")}});
    joint.output("token_id").output("token_prob").output("duration");
    joint.write(folder / "JointDecisionv3.mlmodelc");

    // The vocabulary is written exactly as given, and the temporary stream closes at the end of
    // the statement.
    std::ofstream(folder / "parakeet_vocab.json") << vocabularyJson;
    return folder;
}

namespace {

// Writes statements with fresh names; weights are fp32 blobs.
class ProgramText {
  public:
    // Holds a reference to the writer, so it must not outlive it.
    explicit ProgramText(ModelWriter& w) : w_(w) {}
    std::string weight(const Shape& shape, const std::vector<float>& values) {
        // Weights (p) and operations (v) draw from one counter, so every generated name is unique
        // within one writer.
        const std::string name = "p" + std::to_string(next_++);
        w_.weight(name, "fp32", shape, values);
        return name;
    }
    // Uniform values in [-scale, scale).
    std::string random(const Shape& shape, float scale) {
        // The element count is the product of the shape's dimensions.
        std::size_t n = 1;
        for (auto d : shape) n *= static_cast<std::size_t>(d);
        // Draws from the member generator, whose fixed seed gives the same weights on every run
        // with one standard library.
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<float> values(n);
        for (auto& v : values) v = u(rng_);
        return weight(shape, values);
    }
    std::string zeros(const Shape& shape) {
        std::size_t n = 1;
        for (auto d : shape) n *= static_cast<std::size_t>(d);
        return weight(shape, std::vector<float>(n, 0.0f));
    }
    std::string op(const std::string& op, const std::string& dtype, const Shape& out,
                   const ModelWriter::Args& args) {
        const std::string name = "v" + std::to_string(next_++);
        w_.op(name, ModelWriter::type(dtype, out), op, args);
        return name;
    }
    // Shortcut for an fp32 operation, the type of nearly every value in these graphs.
    std::string f(const std::string& op, const Shape& out, const ModelWriter::Args& args) {
        return this->op(op, "fp32", out, args);
    }
    std::string linear(const std::string& x, const Shape& out, const std::string& weight,
                       const std::string& bias) {
        return f("linear", out, {{"x", x}, {"weight", weight}, {"bias", bias}});
    }
    // Normalizes over the last axis, with every gamma equal to the given gain and beta zero.
    std::string layerNorm(const std::string& x, const Shape& s, double epsilon = 1e-5,
                          float gamma = 1.0f) {
        const std::int64_t d = s.back();
        return f("layer_norm", s,
                 {{"x", x},
                  {"axes", ModelWriter::ints({-1})},
                  {"gamma", weight({d}, std::vector<float>(static_cast<std::size_t>(d), gamma))},
                  {"beta", zeros({d})},
                  {"epsilon", ModelWriter::fp32(epsilon)}});
    }
    // SiLU as x * sigmoid(x), written as two operations.
    std::string silu(const std::string& x, const Shape& s) {
        return f("mul", s, {{"x", x}, {"y", f("sigmoid", s, {{"x", x}})}});
    }

  private:
    ModelWriter& w_;
    std::mt19937 rng_{47};
    int next_ = 0;
};

}  // namespace

// Reuses writeV3ModelSet for the preprocessor and vocabulary, then replaces its three other models
// with the full-size ones below.
std::filesystem::path writeArchitectureV3ModelSet(const std::filesystem::path& root,
                                                  const std::string& vocabularyJson, int blankId) {
    using W = ModelWriter;
    const std::filesystem::path folder = writeV3ModelSet(root, vocabularyJson);
    // Removes the three rule-model folders so the writes below start from empty folders.
    for (const char* model : {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
        std::filesystem::remove_all(folder / model);
    const std::int64_t T = modelWindowFrames;

    // Encoder: the four frame values into a width of 16 (a fifth channel holds minus their sum,
    // so that every frame's mean is 0), one conformer layer whose branches end in zero weights,
    // the final layer norm (its epsilon far above the frame's variance, its gain its square
    // root: the values pass as they are), and the projection to 1024 channels, hidden-major.
    {
        W w;
        ProgramText p(w);
        // heads * dk must equal d (2 * 8 = 16) for the head split and merge reshapes to fit.
        const std::int64_t d = 16, heads = 2, dk = 8, ff = 32, kernel = 9;
        w.input("mel", "fp32", {1, T, 4}).input("mel_length", "int32", {1});
        // The linear weight is [out 16, in 4]. Rows 0..3 copy the inputs and row 4 holds all -1,
        // so channel 4 is minus their sum. Example: frame values 5, 1, 0.9, 2 give channels 5, 1,
        // 0.9, 2, -8.9 and zeros, which sum to 0.
        std::vector<float> in(static_cast<std::size_t>(d * 4), 0.0f);
        for (int k = 0; k < 4; ++k) {
            in[static_cast<std::size_t>(k * 4 + k)] = 1.0f;
            in[static_cast<std::size_t>(4 * 4 + k)] = -1.0f;
        }
        const Shape s{1, T, d};
        std::string x = p.linear("mel", s, p.weight({d, 4}, in), p.zeros({d}));
        // The second linear has zero weight and bias, so y is 0 and the half-step residual returns
        // `at` unchanged, while the random first layer still runs every operation.
        auto feedForward = [&](const std::string& at) {
            std::string y = p.layerNorm(at, s);
            y = p.silu(p.linear(y, {1, T, ff}, p.random({ff, d}, 0.3f), p.random({ff}, 0.1f)),
                       {1, T, ff});
            y = p.linear(y, s, p.zeros({d, ff}), p.zeros({d}));
            return p.f("add", s,
                       {{"x", at}, {"y", p.f("mul", s, {{"x", y}, {"y", W::fp32(0.5)}})}});
        };
        // Splits [1, len, 16] into heads: [1, 2, len, 8].
        auto heads4 = [&](const std::string& v, std::int64_t len) {
            const std::string r = p.f("reshape", {1, len, heads, dk},
                                      {{"x", v}, {"shape", W::ints({1, len, heads, dk})}});
            return p.f("transpose", {1, heads, len, dk},
                       {{"x", r}, {"perm", W::ints({0, 2, 1, 3})}});
        };
        x = feedForward(x);
        // Relative-position attention; the position scores shifted by pad and reshape.
        const std::string y = p.layerNorm(x, s);
        auto projection = [&](const std::string& from, std::int64_t len) {
            return heads4(p.linear(from, {1, len, d}, p.random({d, d}, 0.3f), p.random({d}, 0.1f)),
                          len);
        };
        const std::string q = projection(y, T);
        const std::string k = projection(y, T);
        const std::string v = projection(y, T);
        // Random embeddings for the 2T - 1 = 375 relative offsets, projected like the keys.
        const std::string pos = projection(p.random({1, 2 * T - 1, d}, 1.0f), 2 * T - 1);
        const Shape hs{1, heads, T, dk};
        // Two copies of the query, each with its own random bias: qu for the content scores and qv
        // for the position scores.
        const std::string qu = p.f("add", hs, {{"x", q}, {"y", p.random({1, heads, 1, dk}, 0.1f)}});
        const std::string qv = p.f("add", hs, {{"x", q}, {"y", p.random({1, heads, 1, dk}, 0.1f)}});
        std::string bd = p.f("matmul", {1, heads, T, 2 * T - 1},
                             {{"x", qv}, {"y", pos}, {"transpose_y", W::boolean(true)}});
        // The shift runs through these shapes per head: 188x375, padded on the left to 188x376,
        // read as 376x188, first row dropped to 375x188, read as 188x375, then the first 188
        // columns.
        bd = p.f("pad", {1, heads, T, 2 * T}, {{"x", bd}, {"pad", W::ints({1, 0})}});
        bd = p.f("reshape", {1, heads, 2 * T, T},
                 {{"x", bd}, {"shape", W::ints({1, heads, 2 * T, T})}});
        bd = p.f(
            "slice_by_index", {1, heads, 2 * T - 1, T},
            {{"x", bd}, {"begin", W::ints({0, 0, 1, 0})}, {"end", W::ints({1, heads, 2 * T, T})}});
        bd = p.f("reshape", {1, heads, T, 2 * T - 1},
                 {{"x", bd}, {"shape", W::ints({1, heads, T, 2 * T - 1})}});
        bd = p.f("slice_by_index", {1, heads, T, T},
                 {{"x", bd}, {"begin", W::ints({0, 0, 0, 0})}, {"end", W::ints({1, heads, T, T})}});
        // Scales the position scores by 1/sqrt(8), as attention does with the content scores.
        bd = p.f("mul", {1, heads, T, T}, {{"x", bd}, {"y", W::fp32(1.0 / std::sqrt(double(dk)))}});
        // The position scores enter as the additive mask of scaled dot-product attention.
        std::string ctx = p.f("scaled_dot_product_attention", hs,
                              {{"query", qu}, {"key", k}, {"value", v}, {"attn_mask", bd}});
        ctx = p.f("transpose", {1, T, heads, dk}, {{"x", ctx}, {"perm", W::ints({0, 2, 1, 3})}});
        ctx = p.f("reshape", s, {{"x", ctx}, {"shape", W::ints(s)}});
        // The output projection is all zeros, so the attention branch adds nothing to x.
        x = p.f("add", s, {{"x", x}, {"y", p.linear(ctx, s, p.zeros({d, d}), p.zeros({d}))}});
        // Convolution module: pointwise, GLU, depthwise, batch norm, SiLU, pointwise.
        std::string m =
            p.f("transpose", {1, d, T}, {{"x", p.layerNorm(x, s)}, {"perm", W::ints({0, 2, 1})}});
        // The pointwise convolution doubles the channels to 32; the GLU then gates the first 16
        // with the sigmoid of the second 16.
        m = p.f("conv", {1, 2 * d, T},
                {{"x", m},
                 {"weight", p.random({2 * d, d, 1}, 0.3f)},
                 {"bias", p.random({2 * d}, 0.1f)}});
        const std::string ga =
            p.f("slice_by_index", {1, d, T},
                {{"x", m}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, d, T})}});
        const std::string gb =
            p.f("slice_by_index", {1, d, T},
                {{"x", m}, {"begin", W::ints({0, d, 0})}, {"end", W::ints({1, 2 * d, T})}});
        m = p.f("mul", {1, d, T}, {{"x", ga}, {"y", p.f("sigmoid", {1, d, T}, {{"x", gb}})}});
        // Depthwise convolution: one group per channel, kernel 9, same padding, so the length
        // stays T.
        m = p.f("conv", {1, d, T},
                {{"x", m},
                 {"weight", p.random({d, 1, kernel}, 0.3f)},
                 {"groups", W::int32(d)},
                 {"pad_type", W::str("same")}});
        // Batch norm with a random mean and unit variance.
        m = p.f(
            "batch_norm", {1, d, T},
            {{"x", m},
             {"mean", p.random({d}, 0.1f)},
             {"variance", p.weight({d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f))}});
        // The last pointwise convolution has zero weights, so the whole convolution branch adds 0.
        m = p.f("conv", {1, d, T}, {{"x", p.silu(m, {1, d, T})}, {"weight", p.zeros({d, d, 1})}});
        x = p.f("add", s,
                {{"x", x}, {"y", p.f("transpose", s, {{"x", m}, {"perm", W::ints({0, 2, 1})}})}});
        x = feedForward(x);
        x = p.layerNorm(x, s, 1e12, 1e6f);
        // The [1024, 16] matrix copies channels 0..3 into channels 0..3 and drops channel 4,
        // giving the layout of the rule encoder.
        std::vector<float> out(static_cast<std::size_t>(1024 * d), 0.0f);
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(c * d + c)] = 1.0f;
        x = p.linear(x, {1, T, 1024}, p.weight({1024, d}, out), p.zeros({1024}));
        w.op("encoder", W::type("fp32", {1, 1024, T}), "transpose",
             {{"x", x}, {"perm", W::ints({0, 2, 1})}});
        w.op("len_f", W::type("fp32", {1}), "cast",
             {{"x", "mel_length"}, {"dtype", W::str("fp32")}});
        // The same frame-count rule as the rule encoder, with the constants written as plain
        // decimals.
        w.op("len_up", W::type("fp32", {1}), "add", {{"x", "len_f"}, {"y", W::fp32(1279)}});
        w.op("len_frames", W::type("fp32", {1}), "real_div",
             {{"x", "len_up"}, {"y", W::fp32(1280)}});
        w.op("encoder_length", W::type("int32", {1}), "cast",
             {{"x", "len_frames"}, {"dtype", W::str("int32")}});
        w.output("encoder").output("encoder_length").write(folder / "Encoder.mlmodelc");
    }

    // Decoder: embedding, then two LSTM layers of 640 carrying their states through h and c.
    {
        W w;
        ProgramText p(w);
        const std::int64_t h = projectionSize, e = 16;
        w.input("targets", "int32", {1, 1})
            .input("target_length", "int32", {1})
            .input("h_in", "fp32", {2, 1, h})
            .input("c_in", "fp32", {2, 1, h});
        // The embedding table has blankId + 1 rows, so every target from 0 up to the blank selects
        // a row.
        std::string x = p.f("gather", {1, 1, e},
                            {{"x", p.random({blankId + 1, e}, 1.0f)},
                             {"indices", "targets"},
                             {"axis", W::int32(0)}});
        std::vector<std::string> hs, cs;
        for (std::int64_t layer = 0; layer < 2; ++layer) {
            // Cuts this layer's row out of the [2, 1, 640] state and makes it [1, 640] for the
            // lstm statement.
            auto state = [&](const std::string& all) {
                const std::string one = p.f("slice_by_index", {1, 1, h},
                                            {{"x", all},
                                             {"begin", W::ints({layer, 0, 0})},
                                             {"end", W::ints({layer + 1, 1, h})}});
                return p.f("reshape", {1, h}, {{"x", one}, {"shape", W::ints({1, h})}});
            };
            // Layer 0 reads the 16-wide embedding and layer 1 reads layer 0's 640-wide output.
            const std::int64_t in = layer == 0 ? e : h;
            const std::string name = "lstm" + std::to_string(layer);
            const float scale = 1.0f / std::sqrt(static_cast<float>(h));
            // Written as raw text because the lstm has three outputs: the sequence, the final h
            // and the final c. The slices and weights named inside this string are written while
            // it is built, so they come before the lstm statement that uses them.
            w.raw(W::type("fp32", {1, 1, h}) + " " + name + ", " + W::type("fp32", {1, h}) + " " +
                  name + "_h, " + W::type("fp32", {1, h}) + " " + name + "_c = lstm(x = " + x +
                  ", initial_h = " + state("h_in") + ", initial_c = " + state("c_in") +
                  ", weight_ih = " + p.random({4 * h, in}, scale) + ", weight_hh = " +
                  p.random({4 * h, h}, scale) + ", bias = " + p.random({4 * h}, 0.1f) +
                  ", direction = string(\"forward\"), output_sequence = bool(true))[name = "
                  "string(\"" +
                  name + "\")];");
            x = name;
            // Each final state becomes [1, 1, 640]; layer 0 is stored first, so concatenating
            // along axis 0 restores the [2, 1, 640] order of the inputs.
            hs.push_back(
                p.f("expand_dims", {1, 1, h}, {{"x", name + "_h"}, {"axes", W::ints({0})}}));
            cs.push_back(
                p.f("expand_dims", {1, 1, h}, {{"x", name + "_c"}, {"axes", W::ints({0})}}));
        }
        // Turns the [1, 1, 640] sequence into the [1, 640, 1] projection layout.
        w.op("decoder", W::type("fp32", {1, h, 1}), "transpose",
             {{"x", x}, {"perm", W::ints({1, 2, 0})}});
        w.op("h_out", W::type("fp32", {2, 1, h}), "concat",
             {{"values", W::tuple(hs)}, {"axis", W::int32(0)}});
        w.op("c_out", W::type("fp32", {2, 1, h}), "concat",
             {{"values", W::tuple(cs)}, {"axis", W::int32(0)}});
        w.output("decoder").output("h_out").output("c_out").write(folder / "Decoder.mlmodelc");
    }

    // Joint: ReLU of the two projections (the hidden units: the frame's token, its bin, 1, and
    // whether the token is the blank), then logits v*t - v*v/2 over the tokens and k*b - k*k/2
    // over the bins, which peak at t and b; the blank's logit is far above or below them all.
    {
        W w;
        ProgramText p(w);
        w.input("encoder_step", "fp32", {1, 1024, 1})
            .input("decoder_step", "fp32", {1, projectionSize, 1});
        // tokens = blankId + 1, so the blank is the last token row; bins 0..4 are the durations
        // the joint can pick.
        const std::int64_t hidden = 4, tokens = blankId + 1, bins = 5;
        std::vector<float> enc(static_cast<std::size_t>(hidden * 1024), 0.0f);
        enc[0] = 1.0f;         // t
        enc[1024 + 1] = 1.0f;  // b
        enc[3 * 1024] = 1.0f;  // t - (blank - 1)
        const std::vector<float> encBias = {0.0f, 0.0f, 1.0f, -static_cast<float>(blankId - 1)};
        const std::string e = p.linear(
            p.f("reshape", {1, 1024}, {{"x", "encoder_step"}, {"shape", W::ints({1, 1024})}}),
            {1, hidden}, p.weight({hidden, 1024}, enc), p.weight({hidden}, encBias));
        const std::string g =
            p.linear(p.f("reshape", {1, projectionSize},
                         {{"x", "decoder_step"}, {"shape", W::ints({1, projectionSize})}}),
                     {1, hidden}, p.zeros({hidden, projectionSize}), p.zeros({hidden}));
        // The decoder branch has zero weights, so only the encoder step matters. With token t and
        // bin b, the units are t, b, 1 and t - blankId + 1. The ReLU takes the last unit to 1 when
        // t is the blank and to 0 for any token below it.
        const std::string act =
            p.f("relu", {1, hidden}, {{"x", p.f("add", {1, hidden}, {{"x", e}, {"y", g}})}});
        std::vector<float> out(static_cast<std::size_t>((tokens + bins) * hidden), 0.0f);
        for (std::int64_t v = 0; v < tokens; ++v) {
            float* row = out.data() + v * hidden;
            // Blank logit: -1e9 + 2e9 * unit3, which is +1e9 on a blank frame and -1e9 otherwise.
            if (v == blankId) {
                row[2] = -1e9f;
                row[3] = 2e9f;
            } else {
                row[0] = static_cast<float>(v);
                row[2] = -0.5f * static_cast<float>(v * v);
                row[3] = -2e9f;
            }
        }
        // Bin k gets k*b - k*k/2. Example b = 2: k = 2 gives 2, k = 1 gives 0.5 and k = 3 gives
        // 1.5.
        for (std::int64_t k = 0; k < bins; ++k) {
            float* row = out.data() + (tokens + k) * hidden;
            row[1] = static_cast<float>(k);
            row[2] = -0.5f * static_cast<float>(k * k);
        }
        const std::string logits =
            p.linear(act, {1, tokens + bins}, p.weight({tokens + bins, hidden}, out),
                     p.zeros({tokens + bins}));
        const std::string tokenLogits =
            p.f("slice_by_index", {1, tokens},
                {{"x", logits}, {"begin", W::ints({0, 0})}, {"end", W::ints({1, tokens})}});
        const std::string binLogits = p.f(
            "slice_by_index", {1, bins},
            {{"x", logits}, {"begin", W::ints({0, tokens})}, {"end", W::ints({1, tokens + bins})}});
        const std::string id =
            p.op("reduce_argmax", "int32", {1}, {{"x", tokenLogits}, {"axis", W::int32(-1)}});
        const std::string bin =
            p.op("reduce_argmax", "int32", {1}, {{"x", binLogits}, {"axis", W::int32(-1)}});
        // The probability is the softmax of the token logits, read at the chosen id, so it need
        // not equal the frame's probability slot.
        const std::string probs =
            p.f("softmax", {1, tokens}, {{"x", tokenLogits}, {"axis", W::int32(-1)}});
        const std::string prob =
            p.f("gather", {1, 1}, {{"x", probs}, {"indices", id}, {"axis", W::int32(1)}});
        w.op("token_id", W::type("int32", {1, 1, 1}), "reshape",
             {{"x", id}, {"shape", W::ints({1, 1, 1})}});
        w.op("duration", W::type("int32", {1, 1, 1}), "reshape",
             {{"x", bin}, {"shape", W::ints({1, 1, 1})}});
        w.op("token_prob", W::type("fp32", {1, 1, 1}), "reshape",
             {{"x", prob}, {"shape", W::ints({1, 1, 1})}});
        w.output("token_id").output("token_prob").output("duration");
        w.write(folder / "JointDecisionv3.mlmodelc");
    }
    return folder;
}

// mkdtemp replaces the XXXXXX in place and creates a new directory under that name; a failure
// throws, so no TempDir exists without its folder.
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "parakeet-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

// The error_code overload keeps removal failures from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace sonaveil::test
