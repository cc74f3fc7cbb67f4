/*
 * Builds tiny LS-EEND models for the diarization tests, together with the tone recordings fed to
 * them. Each model exists as an in-process callable model and as a compiled model folder that
 * should compute the same result. description declares the feature, six state, mask and
 * probability tensors from LSEENDMetadata so LSEENDModel accepts the model. makeCallableModel
 * counts its calls through a shared atomic, can throw on a chosen call, and turns band-group
 * levels into slot probabilities with a softmax against a fixed silence logit. writeModelFolder
 * expresses the same arithmetic as graph operations.
 */
#pragma once
// Tiny LS-EEND models for tests. The configuration: chunks of 4 output frames, 2 mel frames
// per output frame, 2 frames of context, 16 mel bands, 4 speaker slots, a look-ahead of one
// frame, 16 kHz audio with a 160-sample hop (a chunk is 1280 samples, a frame 0.02 s).
//
// The model's probability for slot s at output frame i follows how much band group s (mel
// bands 4s … 4s+3) stands out in the frame's mel window: a tone at 400 Hz lights slot 0, one
// at 1100 Hz slot 1, silence none. Every new state is the old one plus 1.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/diarization/lseend/LSEENDModel.hpp"
#include "sonaveil/diarization/lseend/LSEENDState.hpp"

namespace sonaveil::lseendtest {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

// The 16 mel bands over 4 slots give the 4-band groups that both fixture models average.
inline LSEENDMetadata tinyMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 4;
    m.frameDurationSeconds = 0.02f;
    m.maxSpeakers = 4;
    m.sampleRate = 16000;
    m.maxNspks = 4;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 16;
    m.contextSize = 2;
    m.subsampling = 2;
    m.convDelay = 1;
    m.nUnits = 16;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

// chunkSize 4 × subsampling 2 × hop 160 = 1280; it has to change together with tinyMetadata.
inline constexpr std::int64_t kChunkSamples = 1280;
// For example, one group at level 1 with the others at 0 gives logits [2, 0, 0, 0, 1] and a
// probability of e² / (e² + 3 + e) ≈ 0.56. Silence gives each slot 1 / (4 + e) ≈ 0.15.
inline constexpr float kScale = 2.0f;         // logit per unit of band-group level
inline constexpr float kSilenceLogit = 1.0f;  // the "nobody" column of the softmax

// Six state shapes, in the order of LSEENDState::inputNames and outputNames; description and
// writeModelFolder pair them by index, so this order must match those arrays.
inline std::vector<Shape> stateShapes(const LSEENDMetadata& m) {
    const std::int64_t hd = m.headDim();
    return {{m.encNLayers, 1, m.nHeads, hd, hd},           {m.encNLayers, 1},
            {m.encNLayers, 1, m.convKernelSize, m.nUnits}, {1, m.nUnits, 2 * m.convDelay},
            {m.decNLayers, m.maxNspks, m.nHeads, hd, hd},  {m.decNLayers, 1}};
}

inline platform::ml::FeatureDescription feature(const std::string& name, const Shape& shape) {
    return platform::ml::FeatureDescription::multiArray(name, shape);
}

struct ModelOptions {
    LSEENDMetadata metadata = tinyMetadata();
    // The "config" text; the metadata's encoding when empty.
    std::string config;
    bool withoutConfig = false;
    // The call (counted from 1) that throws; 0: none.
    int failOnCall = 0;
    // Held through a shared_ptr so the copy captured by the model and the caller's options count
    // the same calls.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Skip the computation: the states come back unchanged and the probabilities are zero.
    bool noWork = false;
};

// Outputs mirror the six state inputs plus probs. The config metadata is left out when
// withoutConfig is set; otherwise it is the given text or, if that is empty, the encoded metadata.
inline platform::ml::ModelDescription description(const ModelOptions& o) {
    const LSEENDMetadata& m = o.metadata;
    platform::ml::ModelDescription d;
    d.inputDescriptions.push_back(feature("features", {1, m.melFrames(), m.nMels}));
    const auto shapes = stateShapes(m);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        d.inputDescriptions.push_back(feature(std::string(LSEENDState::inputNames[i]), shapes[i]));
        d.outputDescriptions.push_back(
            feature(std::string(LSEENDState::outputNames[i]), shapes[i]));
    }
    d.inputDescriptions.push_back(feature("valid_mask", {m.chunkSize}));
    d.outputDescriptions.push_back(feature("probs", {1, m.chunkSize, m.maxSpeakers}));
    if (!o.withoutConfig) {
        d.creatorDefinedMetadata["config"] = o.config.empty() ? m.encode() : o.config;
    }
    return d;
}

// Throws a runtime_error naming the input when it is absent or is not a multi-array.
inline MultiArray arrayOf(const platform::ml::FeatureProvider& in, const std::string& name) {
    auto v = in.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("missing input " + name);
    return *v->multiArrayValue();
}

inline std::shared_ptr<platform::ml::Model> makeCallableModel(ModelOptions o = {}) {
    const LSEENDMetadata m = o.metadata;
    const bool noWork = o.noWork;
    const int failOn = o.failOnCall;
    auto calls = o.calls;
    const MultiArray zeros({1, m.chunkSize, m.maxSpeakers}, MultiArrayDataType::float32);
    return platform::ml::CallableModel::make(
        description(o), [=](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            // Pre-increment makes the first call 1, matching failOnCall counted from 1; since the
            // count starts at 1, a failOn of 0 matches no call. The throw comes before any output
            // is built.
            const int call = ++*calls;
            if (call == failOn) throw std::runtime_error("the model failed");
            platform::ml::Model::Features out;
            for (std::size_t i = 0; i < LSEENDState::inputNames.size(); ++i) {
                const MultiArray state = arrayOf(in, std::string(LSEENDState::inputNames[i]));
                if (noWork) {
                    out.emplace(std::string(LSEENDState::outputNames[i]), state);
                    continue;
                }
                // Every element becomes its old value plus 1, so after n calls each state is n
                // above its start; the rollback test reads this through encRetScale.
                MultiArray next(state.shape(), MultiArrayDataType::float32);
                for (std::int64_t k = 0; k < state.count(); ++k) {
                    next.setValue(k, state.value(k) + 1.0);
                }
                out.emplace(std::string(LSEENDState::outputNames[i]), next);
            }
            if (noWork) {
                out.emplace("probs", zeros);
                return out;
            }
            const MultiArray features = arrayOf(in, "features");
            MultiArray probs({1, m.chunkSize, m.maxSpeakers}, MultiArrayDataType::float32);
            const std::int64_t groups = m.maxSpeakers;
            const std::int64_t width = m.nMels / groups;
            for (std::int64_t i = 0; i < m.chunkSize; ++i) {
                // Output frame i reads mel frame contextSize + i × subsampling of the window,
                // skipping the left context; with the tiny metadata these are frames 2, 4, 6 and
                // 8.
                const std::int64_t t = m.contextSize + i * m.subsampling;
                std::vector<double> logits(static_cast<std::size_t>(groups) + 1, kSilenceLogit);
                for (std::int64_t s = 0; s < groups; ++s) {
                    double sum = 0;
                    for (std::int64_t b = 0; b < width; ++b) {
                        // Features are row-major [frame][band], so frame t, band b sits at t ×
                        // nMels + b.
                        sum += features.value((t * m.nMels) + s * width + b);
                    }
                    logits[static_cast<std::size_t>(s)] = kScale * sum / static_cast<double>(width);
                }
                // Subtracting the largest logit before exp keeps the exponentials from overflowing
                // without changing the softmax.
                double peak = logits[0];
                for (double l : logits) peak = std::max(peak, l);
                double total = 0;
                for (double& l : logits) total += (l = std::exp(l - peak));
                // Only the slot shares are written; the silence share is dropped, so the slot
                // probabilities sum to less than 1.
                for (std::int64_t s = 0; s < groups; ++s) {
                    probs.setValue(i * groups + s, logits[static_cast<std::size_t>(s)] / total);
                }
            }
            out.emplace("probs", probs);
            return out;
        });
}

inline std::shared_ptr<LSEENDModel> makeModel(ModelOptions o = {}) {
    return std::make_shared<LSEENDModel>(makeCallableModel(std::move(o)));
}

// The same model as a compiled folder; the configuration written with snake-case keys or
// with camel-case keys.
inline void writeModelFolder(const std::filesystem::path& folder, bool snakeCase,
                             const LSEENDMetadata& m = tinyMetadata()) {
    using W = platform::ml::testing::ModelWriter;
    W w;
    const Shape featureShape{1, m.melFrames(), m.nMels};
    w.input("features", "fp32", featureShape);
    const auto shapes = stateShapes(m);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        w.input(std::string(LSEENDState::inputNames[i]), "fp32", shapes[i]);
    }
    w.input("valid_mask", "fp32", {m.chunkSize});
    const std::int64_t groups = m.maxSpeakers;
    const std::int64_t width = m.nMels / groups;
    // Row s holds kScale / width in its own group's band columns and 0 elsewhere, so the linear op
    // yields kScale × the group mean, as the callable model does.
    std::vector<float> average(static_cast<std::size_t>(groups * m.nMels), 0.0f);
    for (std::int64_t s = 0; s < groups; ++s) {
        for (std::int64_t b = 0; b < width; ++b) {
            average[static_cast<std::size_t>(s * m.nMels + s * width + b)] =
                kScale / static_cast<float>(width);
        }
    }
    w.weight("group_average", "fp32", {groups, m.nMels}, average);
    w.weight("silence", "fp32", {1, m.chunkSize, 1},
             std::vector<float>(static_cast<std::size_t>(m.chunkSize), kSilenceLogit));
    // Picks frames contextSize, contextSize + subsampling, … with an exclusive end; for the tiny
    // metadata, end 2 + 3 × 2 + 1 = 9 gives frames 2, 4, 6 and 8.
    w.op("centres", W::type("fp32", {1, m.chunkSize, m.nMels}), "slice_by_index",
         {{"x", "features"},
          {"begin", W::ints({0, m.contextSize, 0})},
          {"end", W::ints({1, m.contextSize + (m.chunkSize - 1) * m.subsampling + 1, m.nMels})},
          {"stride", W::ints({1, m.subsampling, 1})}});
    w.op("levels", W::type("fp32", {1, m.chunkSize, groups}), "linear",
         {{"x", "centres"}, {"weight", "group_average"}});
    // The constant silence logit is appended as the last column, matching the callable model's
    // extra softmax entry.
    w.op("logits", W::type("fp32", {1, m.chunkSize, groups + 1}), "concat",
         {{"values", W::tuple({"levels", "silence"})},
          {"axis", W::int32(-1)},
          {"interleave", W::boolean(false)}});
    w.op("shares", W::type("fp32", {1, m.chunkSize, groups + 1}), "softmax",
         {{"x", "logits"}, {"axis", W::int32(-1)}});
    // Drops the silence column from the softmax, leaving one probability per slot.
    w.op("probs", W::type("fp32", {1, m.chunkSize, groups}), "slice_by_index",
         {{"x", "shares"},
          {"begin", W::ints({0, 0, 0})},
          {"end", W::ints({1, m.chunkSize, groups})}});
    // Each state output is its input plus 1, matching the callable model.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        w.op(std::string(LSEENDState::outputNames[i]), W::type("fp32", shapes[i]), "add",
             {{"x", std::string(LSEENDState::inputNames[i])}, {"y", W::fp32(1.0)}});
    }
    w.output("probs");
    for (auto name : LSEENDState::outputNames) w.output(std::string(name));

    // The encoded config uses camel-case keys; the snake-case variant renames the first quoted
    // occurrence of each listed key. Each key must appear quoted in the encoded text, or find
    // returns npos and replace throws std::out_of_range.
    std::string config = m.encode();
    if (snakeCase) {
        for (const auto& [camel, snake] : std::vector<std::pair<std::string, std::string>>{
                 {"chunkSize", "chunk_size"},
                 {"frameDurationSeconds", "frame_duration_seconds"},
                 {"maxSpeakers", "max_speakers"},
                 {"sampleRate", "sample_rate"},
                 {"maxNspks", "max_nspks"},
                 {"hopLength", "hop_length"},
                 {"winLength", "win_length"},
                 {"nMels", "n_mels"},
                 {"contextSize", "context_size"},
                 {"nUnits", "n_units"},
                 {"nHeads", "n_heads"},
                 {"encNLayers", "enc_n_layers"},
                 {"decNLayers", "dec_n_layers"},
                 {"convKernelSize", "conv_kernel_size"},
                 {"convDelay", "conv_delay"}}) {
            config.replace(config.find("\"" + camel + "\""), camel.size() + 2, "\"" + snake + "\"");
        }
    }
    w.metadata("config", config);
    w.write(folder);
}

// A tone at a frequency (amplitude 0.5) or silence (frequency 0), seconds long.
inline void appendTone(std::vector<float>& out, double frequency, double seconds,
                       double rate = 16000) {
    // The sample count truncates seconds × rate; for example, 0.5 s at 16 kHz gives 8000 samples.
    const auto n = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < n; ++i) {
        // The phase restarts at 0 on each call, so every tone segment starts at a zero sample.
        out.push_back(frequency == 0
                          ? 0.0f
                          : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency *
                                                              static_cast<double>(i) / rate)));
    }
}

// Silence, 400 Hz, silence, 1100 Hz, silence, 400 Hz, silence.
inline std::vector<float> twoToneRecording(double rate = 16000) {
    // 4.6 s in all, 73600 samples at the default 16 kHz.
    std::vector<float> out;
    appendTone(out, 0, 0.5, rate);
    appendTone(out, 400, 1.0, rate);
    appendTone(out, 0, 0.5, rate);
    appendTone(out, 1100, 1.0, rate);
    appendTone(out, 0, 0.5, rate);
    appendTone(out, 400, 0.8, rate);
    appendTone(out, 0, 0.3, rate);
    return out;
}

}  // namespace sonaveil::lseendtest
