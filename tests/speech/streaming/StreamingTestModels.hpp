/*
 * Builds in-process fake models with CallableModel::make, each a by-value lambda that checks its
 * named inputs, computes outputs from them and a Script, then strips the outputs named in
 * ModelOptions::drop and, once, those in the CallLog's drop set. One CallLog shared_ptr can be
 * handed to every model of a test: it records encoder windows and mel inputs under its mutex,
 * counts decoder and joint runs in atomics, and can make the next encoder call throw. The EOU
 * models fix the blank at 1026 in both encoder and joint, while the nemotron encoder and joint
 * take the blank as a parameter that must agree between them.
 */
#pragma once
// In-process models with the streaming recognisers' feature names, driven by a script: for each
// window (or chunk) the symbol sequence of each encoder frame. The encoder finds its window by
// the cache-length tensor it is given and returns it + 1, so the script lands right only when
// the caches are carried. The decoder echoes its token in element 0 of its output and counts its
// runs in h_out; the joint answers the next symbol of the frame's sequence after the token the
// decoder echoes, or the blank at the end of it (each symbol is emitted once).
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::test::streaming {

using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// window -> frame -> symbols
using Script = std::map<int, std::vector<std::vector<int>>>;

// Each encoder frame holds at most this many symbols: longer script sequences are cut to it and
// shorter ones padded with the blank.
inline constexpr int kColumn = 12;

// Throws runtime_error when the feature is absent or not a multi-array, so a renamed or missing
// input makes the fake model fail loudly.
inline MultiArray inputArray(const FeatureProvider& in, const std::string& name) {
    const auto value = in.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("missing input " + name);
    return *value->multiArrayValue();
}

// [1, kColumn, frames]: column t holds the frame's sequence, padded with blank.
inline MultiArray scriptedFrames(const std::vector<std::vector<int>>& frames, int count,
                                 int blank) {
    // Element (i, t) sits at flat index i * count + t, so frame t runs down column t with stride
    // count; for count 4, symbol 2 of frame 1 lands at index 9. Frames the script lacks are all
    // blank and script frames past count are dropped.
    MultiArray out({1, kColumn, count}, MultiArrayDataType::float32);
    for (int t = 0; t < count; ++t) {
        for (int i = 0; i < kColumn; ++i) {
            int v = blank;
            if (t < static_cast<int>(frames.size()) && i < static_cast<int>(frames[t].size())) {
                v = frames[t][static_cast<std::size_t>(i)];
            }
            out.setValue(static_cast<std::int64_t>(i) * count + t, v);
        }
    }
    return out;
}

// The next symbol after `last` in the column, or the first one when `last` is not in it.
inline int nextSymbol(const MultiArray& column, int last, int blank) {
    const std::int64_t n = column.count();
    for (std::int64_t i = 0; i < n; ++i) {
        const int v = static_cast<int>(column.value(i));
        if (v == blank) break;
        if (v == last) return i + 1 < n ? static_cast<int>(column.value(i + 1)) : blank;
    }
    // Reached when the scan met a blank or ran out without finding last.
    return static_cast<int>(column.value(0));
}

// drop removes the listed outputs on every call of the model it is given to.
struct ModelOptions {
    std::set<std::string> drop;  // outputs left out
    // The decoder's projection gets this many time steps, with the echoed token only in the last.
    int decoderSteps = 1;        // time length of the prediction output
    bool throwInEncoder = false;
};

// Vectors are appended under mutex; the counters and the failure flag are atomics, so a test can
// read or set them without locking.
struct CallLog {
    std::mutex mutex;
    std::vector<std::vector<float>> encoderMel;  // Nemotron: every encoder "mel" input
    std::vector<int> encoderWindows;
    std::atomic<int> decoderRuns{0};
    std::atomic<int> jointRuns{0};
    // Consumed with exchange(false), so it fails exactly the next encoder call and then clears
    // itself.
    std::atomic<bool> failNextEncoder{false};
    // Outputs left out once, from the result that has them after skipBeforeDrop such results.
    std::set<std::string> dropOnce;
    // One counter shared by every name in dropOnce: each present name that is spared uses up one
    // skip.
    int skipBeforeDrop = 0;

    // For example, dropOnce {"h_out"} with skipBeforeDrop 2 spares two results carrying h_out and
    // strips it from the third; a result lacking the name costs nothing, so the name waits for a
    // model that produces it.
    void applyDropOnce(Model::Features& out) {
        std::lock_guard lock(mutex);
        for (auto it = dropOnce.begin(); it != dropOnce.end();) {
            if (!out.contains(*it)) {
                ++it;
            } else if (skipBeforeDrop > 0) {
                --skipBeforeDrop;
                ++it;
            } else {
                out.erase(*it);
                // erase returns the next iterator, which keeps the loop valid while it removes the
                // name for good.
                it = dropOnce.erase(it);
            }
        }
    }
};

// Flattens in flat index order, which is what the tests compare mel inputs against.
inline std::vector<float> values(const MultiArray& a) {
    std::vector<float> out(static_cast<std::size_t>(a.count()));
    for (std::int64_t i = 0; i < a.count(); ++i) out[static_cast<std::size_t>(i)] = a.value(i);
    return out;
}

// --- End of utterance -------------------------------------------------------------------

inline std::shared_ptr<Model> eouEncoder(Script script, int encoderFrames,
                                         std::shared_ptr<CallLog> log = nullptr,
                                         ModelOptions options = {}) {
    // script, log and options are captured by value, so each model keeps its own copy of the
    // script.
    return platform::ml::CallableModel::make({}, [=](const FeatureProvider& in,
                                                     platform::ml::ModelState*) {
        // The throw comes before any input is read or logged, so a failed call leaves no window in
        // the log.
        if (log && log->failNextEncoder.exchange(false)) {
            throw std::runtime_error("encoder failed");
        }
        // The window is read from the cache length the caller passes; returning window + 1 below
        // means that when the caller feeds the new length back, successive calls see successive
        // windows.
        const int window = static_cast<int>(inputArray(in, "cache_last_channel_len").value(0));
        // These inputs are only required to exist; their values are never read.
        for (const char* name : {"audio_signal", "audio_length", "pre_cache", "cache_last_channel",
                                 "cache_last_time"}) {
            inputArray(in, name);
        }
        if (log) {
            std::lock_guard lock(log->mutex);
            log->encoderWindows.push_back(window);
        }
        Model::Features out;
        MultiArray length({1}, MultiArrayDataType::int32);
        length.setValue(0, window + 1);
        out["new_cache_last_channel_len"] = length;
        const auto it = script.find(window);
        out["encoded_output"] = scriptedFrames(
            it == script.end() ? std::vector<std::vector<int>>{} : it->second, encoderFrames, 1026);
        for (const auto& name : options.drop) out.erase(name);
        if (log) log->applyDropOnce(out);
        return out;
    });
}

inline std::shared_ptr<Model> rnntDecoderModel(std::shared_ptr<CallLog> log = nullptr,
                                               ModelOptions options = {}, int hidden = 640,
                                               const char* tokenName = "targets",
                                               const char* outputName = "decoder") {
    // The defaults for tokenName and outputName let one decoder serve models that name their token
    // input and prediction output differently.
    return platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            if (log) ++log->decoderRuns;
            const int token = static_cast<int>(inputArray(in, tokenName).value(0));
            const MultiArray h = inputArray(in, "h_in");
            const MultiArray c = inputArray(in, "c_in");
            const int steps = options.decoderSteps;
            MultiArray projection({1, hidden, steps}, MultiArrayDataType::float32);
            for (std::int64_t i = 0; i < projection.count(); ++i) projection.setValue(i, -7);
            // The last step echoes the token.
            projection.setValue(steps - 1, token);
            MultiArray hOut = h.clone();
            MultiArray cOut = c.clone();
            // h_out is h_in plus 1 everywhere, so element 0 counts the runs along the carried
            // state chain, while c_out passes c_in through unchanged.
            for (std::int64_t i = 0; i < hOut.count(); ++i) hOut.setValue(i, h.value(i) + 1);
            Model::Features out{{outputName, projection}, {"h_out", hOut}, {"c_out", cOut}};
            for (const auto& name : options.drop) out.erase(name);
            if (log) log->applyDropOnce(out);
            return out;
        });
}

inline std::shared_ptr<Model> eouJoint(std::shared_ptr<CallLog> log = nullptr,
                                       ModelOptions options = {}) {
    return platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            if (log) ++log->jointRuns;
            const MultiArray step = inputArray(in, "encoder_step");
            const MultiArray decoder = inputArray(in, "decoder_step");
            // A decoder output not cut to one step is refused, with its shape named in the
            // message.
            if (decoder.shape() != platform::ml::Shape{1, 640, 1}) {
                throw std::runtime_error("decoder_step of shape " + decoder.shapeDescription());
            }
            MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
            token.setValue(0, nextSymbol(step, static_cast<int>(decoder.value(0)), 1026));
            Model::Features out{{"token_id", token}};
            for (const auto& name : options.drop) out.erase(name);
            if (log) log->applyDropOnce(out);
            return out;
        });
}

// --- Nemotron ---------------------------------------------------------------------------

// mel[f][t] = first sample of 160-sample frame t, + f / 1000.
inline std::shared_ptr<Model> nemotronPreprocessor(int melFeatures) {
    return platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray audio = inputArray(in, "audio");
            // Integer division drops any trailing samples short of a full frame; with 480 samples
            // there are 3 frames and mel[2][1] is audio[160] + 0.002. The audio is read as shape
            // [1, samples].
            const std::int64_t frames = audio.shape()[1] / 160;
            MultiArray mel({1, melFeatures, frames}, MultiArrayDataType::float32);
            for (int f = 0; f < melFeatures; ++f) {
                for (std::int64_t t = 0; t < frames; ++t) {
                    mel.setValue(f * frames + t, audio.value(t * 160) + f / 1000.0);
                }
            }
            return Model::Features{{"mel", mel}};
        });
}

inline std::shared_ptr<Model> nemotronEncoder(Script script, int frames, int blank,
                                              std::shared_ptr<CallLog> log = nullptr,
                                              ModelOptions options = {}) {
    return platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            if (log && log->failNextEncoder.exchange(false)) {
                throw std::runtime_error("encoder failed");
            }
            // Caches start with length 1.
            const int window = static_cast<int>(inputArray(in, "cache_len").value(0)) - 1;
            const MultiArray mel = inputArray(in, "mel");
            if (log) {
                std::lock_guard lock(log->mutex);
                // Each call's mel is stored in call order, so tests can check exactly which frames
                // reached the encoder.
                log->encoderMel.push_back(values(mel));
                log->encoderWindows.push_back(window);
            }
            Model::Features out;
            MultiArray length({1}, MultiArrayDataType::int32);
            length.setValue(0, window + 2);
            out["cache_len_out"] = length;
            // Channel and time caches pass through unchanged; only the length carries the window
            // count.
            out["cache_channel_out"] = inputArray(in, "cache_channel").clone();
            out["cache_time_out"] = inputArray(in, "cache_time").clone();
            const auto it = script.find(window);
            out["encoded"] = scriptedFrames(
                it == script.end() ? std::vector<std::vector<int>>{} : it->second, frames, blank);
            for (const auto& name : options.drop) out.erase(name);
            if (log) log->applyDropOnce(out);
            return out;
        });
}

inline std::shared_ptr<Model> nemotronJoint(int blank, std::shared_ptr<CallLog> log = nullptr,
                                            ModelOptions options = {}) {
    return platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            if (log) ++log->jointRuns;
            const MultiArray step = inputArray(in, "encoder");
            const MultiArray decoder = inputArray(in, "decoder");
            const int k = nextSymbol(step, static_cast<int>(decoder.value(0)), blank);
            // Only index k is set, to 5, so every symbol in a script must lie in 0 to blank for it
            // to fit in the blank + 1 logits.
            MultiArray logits({1, 1, blank + 1}, MultiArrayDataType::float32);
            logits.setValue(k, 5.0);
            Model::Features out{{"logits", logits}};
            for (const auto& name : options.drop) out.erase(name);
            if (log) log->applyDropOnce(out);
            return out;
        });
}

}  // namespace sonaveil::test::streaming
