/*
 * description declares the network's inputs and outputs from a SortformerConfig, and makeModel
 * wraps a lambda that fills those outputs on each call in a CallableModel. makeDiarizer installs
 * that model in a ready diarizer. ModelOptions bends the output names, drops an output, misreports
 * the length or skips the computation, so that tests can reach the diarizer's error paths.
 * writeModelFolder writes a comparable graph to disk with ModelWriter. appendTone, streamInBlocks
 * and segmentsOf build audio, feed it to a diarizer in blocks and read back the finalized
 * segments.
 */
#pragma once
// Synthetic Sortformer models for tests, with the input and output names and shapes of the real
// network. Slot s stands for mel band group s (bands 32s … 32s+31): the probability of slot s at
// an embedding frame (8 mel frames) rises with the mean energy of that group, so a tone at
// kSlotTone[s] lights slot s and silence lights none. A frame's embedding carries its four
// probabilities in its first values, and the predictions of cached and queued frames are read
// back from their embeddings, so the memories keep their meaning.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"

namespace sonaveil::sortformertest {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

inline constexpr std::int64_t kSpeakers = SortformerConfig::numSpeakers;
inline constexpr std::int64_t kDims = SortformerConfig::preEncoderDims;
inline constexpr std::int64_t kMels = SortformerConfig::melFeatures;
// kMels must divide evenly by kSpeakers, or the trailing mel bands would belong to no slot.
inline constexpr std::int64_t kBandsPerSlot = kMels / kSpeakers;
// Indexed by slot, so it needs one entry for each of the kSpeakers slots.
inline constexpr double kSlotTone[] = {400.0, 1200.0, 2500.0, 5500.0};
// Probability = sigmoid(ln(mean group energy) + kOffset): a tone's group sits far above it,
// an empty group (ln of the floor, about -16.6) far below.
inline constexpr double kOffset = 6.0;

// Options that change what the model reports; the defaults give a model that follows the real
// network's interface exactly.
struct ModelOptions {
    bool plainNames = false;             // outputs without the "_out" suffix
    std::string missingOutput;           // "preds", "lengths" or "embs": left out
    std::optional<std::int64_t> length;  // reported instead of the true embedding length
    bool noWork = false;                 // zero outputs of the right sizes, nothing computed
    // A shared counter, so the test still sees the count after the options are copied into the
    // model's lambda; each invocation adds one.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

inline platform::ml::FeatureDescription feature(const std::string& name, const Shape& shape,
                                                MultiArrayDataType type) {
    return platform::ml::FeatureDescription::multiArray(name, shape, type);
}

// Embedding frames in a full chunk; this is the capacity of the embeddings output and of the chunk
// rows in the predictions.
inline std::int64_t maxChunkFrames(const SortformerConfig& c) {
    return c.chunkMelFrames() / SortformerConfig::subsamplingFactor;
}

inline std::string outputName(const std::string& base, const ModelOptions& o) {
    return o.plainNames ? base : base + "_out";
}

inline platform::ml::ModelDescription description(const SortformerConfig& c,
                                                  const ModelOptions& o) {
    using T = MultiArrayDataType;
    platform::ml::ModelDescription d;
    d.inputDescriptions = {feature("chunk", {1, c.chunkMelFrames(), kMels}, T::float32),
                           feature("chunk_lengths", {1}, T::int32),
                           feature("spkcache", {1, c.spkcacheLen(), kDims}, T::float32),
                           feature("spkcache_lengths", {1}, T::int32),
                           feature("fifo", {1, c.fifoLen(), kDims}, T::float32),
                           feature("fifo_lengths", {1}, T::int32)};
    // The prediction rows are the cache, then the queue, then the chunk, the same order in which
    // the model lambda fills them.
    const std::int64_t frames = c.spkcacheLen() + c.fifoLen() + maxChunkFrames(c);
    if (o.missingOutput != "preds") {
        d.outputDescriptions.push_back(
            feature(outputName("speaker_preds", o), {1, frames, kSpeakers}, T::float32));
    }
    if (o.missingOutput != "lengths") {
        d.outputDescriptions.push_back(
            feature(outputName("chunk_pre_encoder_lengths", o), {1}, T::int32));
    }
    if (o.missingOutput != "embs") {
        d.outputDescriptions.push_back(feature(outputName("chunk_pre_encoder_embs", o),
                                               {1, maxChunkFrames(c), kDims}, T::float32));
    }
    return d;
}

// Throws runtime_error naming the input when the feature is absent or is not a multi-array.
inline MultiArray inputArray(const platform::ml::FeatureProvider& in, const std::string& name) {
    auto v = in.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("missing input " + name);
    return *v->multiArrayValue();
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline std::shared_ptr<platform::ml::Model> makeModel(const SortformerConfig& c,
                                                      ModelOptions o = {}) {
    const std::int64_t capS = c.spkcacheLen();
    const std::int64_t capF = c.fifoLen();
    const std::int64_t capE = maxChunkFrames(c);
    // The lambda captures the options by value, so changing o after this call has no effect,
    // except through the shared calls counter.
    return platform::ml::CallableModel::make(
        description(c, o), [=](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            ++*o.calls;
            MultiArray preds({1, capS + capF + capE, kSpeakers}, MultiArrayDataType::float32);
            MultiArray embs({1, capE, kDims}, MultiArrayDataType::float32);
            const auto melLength =
                static_cast<std::int64_t>(inputArray(in, "chunk_lengths").value(0));
            // Rounds the mel length up to whole embedding frames, e.g. 20 mel frames give (20 + 7)
            // / 8 = 3. Clamping to [0, capE] keeps a bad length from writing past embs.
            const std::int64_t frames = std::clamp<std::int64_t>((melLength + 7) / 8, 0, capE);
            MultiArray length({1}, MultiArrayDataType::int32);
            // An overriding length changes only the reported value; preds and embs are still
            // computed from the true frame count.
            length.setValue(0, static_cast<double>(o.length ? *o.length : frames));
            platform::ml::Model::Features out;
            if (!o.noWork) {
                float* p = preds.dataAs<float>();
                float* e = embs.dataAs<float>();
                std::int64_t row = 0;
                // Cached and queued frames: their probabilities travel in their embeddings.
                for (const char* memory : {"spkcache", "fifo"}) {
                    const MultiArray m = inputArray(in, memory).clone();
                    const auto count = static_cast<std::int64_t>(
                        inputArray(in, std::string(memory) + "_lengths").value(0));
                    const float* values = m.dataAs<float>();
                    for (std::int64_t f = 0; f < count; ++f, ++row) {
                        for (std::int64_t s = 0; s < kSpeakers; ++s) {
                            // Only the first kSpeakers values of each memory row are read back as
                            // that frame's probabilities.
                            p[row * kSpeakers + s] = values[f * kDims + s];
                        }
                    }
                }
                const MultiArray chunk = inputArray(in, "chunk").clone();
                const float* mel = chunk.dataAs<float>();
                for (std::int64_t f = 0; f < frames; ++f, ++row) {
                    const std::int64_t first = f * 8;
                    // The last embedding frame may cover fewer than 8 mel frames. With 20 mel
                    // frames, frame 2 spans t = 16..19, and the divisor below uses those 4.
                    const std::int64_t last = std::min(first + 8, melLength);
                    for (std::int64_t s = 0; s < kSpeakers; ++s) {
                        double energy = 0;
                        for (std::int64_t t = first; t < last; ++t) {
                            for (std::int64_t b = 0; b < kBandsPerSlot; ++b) {
                                // Mel values are treated as log energies, so exp turns them back
                                // into energy before averaging.
                                energy += std::exp(mel[t * kMels + s * kBandsPerSlot + b]);
                            }
                        }
                        // last > first always holds here, because frames is the rounded-up count,
                        // so the divisor is never zero.
                        energy /= static_cast<double>((last - first) * kBandsPerSlot);
                        const auto prob = static_cast<float>(sigmoid(std::log(energy) + kOffset));
                        p[row * kSpeakers + s] = prob;
                        e[f * kDims + s] = prob;
                    }
                }
            }
            // Each output is left out exactly when description leaves it out, so the returned
            // names match the declared ones.
            if (o.missingOutput != "preds") out.emplace(outputName("speaker_preds", o), preds);
            if (o.missingOutput != "lengths") {
                out.emplace(outputName("chunk_pre_encoder_lengths", o), length);
            }
            if (o.missingOutput != "embs") {
                out.emplace(outputName("chunk_pre_encoder_embs", o), embs);
            }
            return out;
        });
}

// A compiled folder with the same chunk behaviour. Its prediction output holds the chunk's
// frames first, followed by zeros for the cache and queue, so it is only exact for the first
// chunk of a stream; enough to show a model that travelled through the hub runs.
inline void writeModelFolder(const std::filesystem::path& folder, const SortformerConfig& c) {
    using W = platform::ml::testing::ModelWriter;
    const std::int64_t capE = maxChunkFrames(c);
    const std::int64_t memory = c.spkcacheLen() + c.fifoLen();
    W w;
    w.input("chunk", "fp32", {1, c.chunkMelFrames(), kMels});
    w.input("chunk_lengths", "int32", {1});
    w.input("spkcache", "fp32", {1, c.spkcacheLen(), kDims});
    w.input("spkcache_lengths", "int32", {1});
    w.input("fifo", "fp32", {1, c.fifoLen(), kDims});
    w.input("fifo_lengths", "int32", {1});
    // Row s has weight 1/(8 × kBandsPerSlot) on slot s's bands in each of the 8 mel frames, so the
    // linear op below gives the mean energy of that group.
    std::vector<float> average(static_cast<std::size_t>(kSpeakers * 8 * kMels), 0.0f);
    for (std::int64_t s = 0; s < kSpeakers; ++s) {
        for (std::int64_t t = 0; t < 8; ++t) {
            for (std::int64_t b = 0; b < kBandsPerSlot; ++b) {
                average[static_cast<std::size_t>(s * 8 * kMels + t * kMels + s * kBandsPerSlot +
                                                 b)] = 1.0f / (8.0f * kBandsPerSlot);
            }
        }
    }
    w.weight("group_average", "fp32", {kSpeakers, 8 * kMels}, average);
    w.weight("memory_zeros", "fp32", {1, memory, kSpeakers},
             std::vector<float>(static_cast<std::size_t>(memory * kSpeakers), 0.0f));
    w.weight("emb_zeros", "fp32", {1, capE, kDims - kSpeakers},
             std::vector<float>(static_cast<std::size_t>(capE * (kDims - kSpeakers)), 0.0f));
    w.op("energy", W::type("fp32", {1, c.chunkMelFrames(), kMels}), "exp", {{"x", "chunk"}});
    // Folds each run of 8 mel frames into one row per embedding frame; the element counts match
    // only when chunkMelFrames equals 8 × capE.
    w.op("grouped", W::type("fp32", {1, capE, 8 * kMels}), "reshape",
         {{"x", "energy"}, {"shape", W::ints({1, capE, 8 * kMels})}});
    w.op("level", W::type("fp32", {1, capE, kSpeakers}), "linear",
         {{"x", "grouped"}, {"weight", "group_average"}});
    w.op("log_level", W::type("fp32", {1, capE, kSpeakers}), "log", {{"x", "level"}});
    w.op("shifted", W::type("fp32", {1, capE, kSpeakers}), "add",
         {{"x", "log_level"}, {"y", W::fp32(kOffset)}});
    w.op("probs", W::type("fp32", {1, capE, kSpeakers}), "sigmoid", {{"x", "shifted"}});
    w.op("speaker_preds_out", W::type("fp32", {1, capE + memory, kSpeakers}), "concat",
         {{"values", W::tuple({"probs", "memory_zeros"})},
          {"axis", W::int32(1)},
          {"interleave", W::boolean(false)}});
    // Concatenating along the last axis puts the probabilities in the first kSpeakers values of
    // each embedding, as the lambda does.
    w.op("chunk_pre_encoder_embs_out", W::type("fp32", {1, capE, kDims}), "concat",
         {{"values", W::tuple({"probs", "emb_zeros"})},
          {"axis", W::int32(-1)},
          {"interleave", W::boolean(false)}});
    // Mirrors the lambda's (melLength + 7) / 8 in float: 20 mel frames give 27 × 0.125 = 3.375
    // before the int32 cast.
    w.op("length_f", W::type("fp32", {1}), "cast",
         {{"x", "chunk_lengths"}, {"dtype", W::str("fp32")}});
    w.op("length_up", W::type("fp32", {1}), "add", {{"x", "length_f"}, {"y", W::fp32(7.0)}});
    w.op("length_frames", W::type("fp32", {1}), "mul", {{"x", "length_up"}, {"y", W::fp32(0.125)}});
    w.op("chunk_pre_encoder_lengths_out", W::type("int32", {1}), "cast",
         {{"x", "length_frames"}, {"dtype", W::str("int32")}});
    w.output("speaker_preds_out");
    w.output("chunk_pre_encoder_lengths_out");
    w.output("chunk_pre_encoder_embs_out");
    w.write(folder);
}

// A tone (amplitude 0.5) or silence (frequency 0), seconds long.
inline void appendTone(std::vector<float>& out, double frequency, double seconds,
                       double rate = 16000) {
    // The sample count is rounded, e.g. 2.3 s at 16 kHz gives 36800. Phase restarts at zero on
    // every call.
    const auto n = static_cast<std::size_t>(std::lround(seconds * rate));
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(frequency == 0
                          ? 0.0f
                          : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency *
                                                              static_cast<double>(i) / rate)));
    }
}

// A diarizer with the synthetic model installed.
inline std::unique_ptr<SortformerDiarizer> makeDiarizer(
    const SortformerConfig& config = SortformerConfig::defaultConfig(), ModelOptions o = {}) {
    auto diarizer = std::make_unique<SortformerDiarizer>(config);
    // initialize runs before the diarizer is returned, so callers can call process right away.
    diarizer->initialize(SortformerModels(config, makeModel(config, std::move(o)), 0.0));
    return diarizer;
}

// Slot -> (start frame, end frame) of each finalized segment.
using Segments = std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Reads only finalized segments, so tests call finalizeSession first or segments still open are
// missing.
inline Segments segmentsOf(const DiarizerTimeline& timeline) {
    Segments out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments()) {
            out[slot].emplace_back(s.startFrame, s.endFrame);
        }
    }
    return out;
}

// process() after every block of the audio.
inline void streamInBlocks(SortformerDiarizer& diarizer, const std::vector<float>& audio,
                           std::size_t block, std::optional<double> rate = std::nullopt) {
    // The last block may be shorter, e.g. 36800 samples in blocks of 2560 end with 960; rate is
    // passed unchanged to every call.
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const std::size_t n = std::min(block, audio.size() - at);
        diarizer.process(std::span(audio).subspan(at, n), rate);
    }
}

}  // namespace sonaveil::sortformertest
