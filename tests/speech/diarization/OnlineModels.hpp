#pragma once
// In-process models for the online diarizer tests. The segmentation model hears two tones
// (A at 500 Hz, B at 1500 Hz) and labels each 270-sample frame with the powerset class of the
// tones it holds (none 0, A 1, B 2, both 4); the embedding model returns row 0's masked energy
// at those two frequencies, so the tones embed 90 degrees apart.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::testing {

using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayConstraint;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

constexpr double toneA = 500.0;
constexpr double toneB = 1500.0;
constexpr std::int64_t frameSamples = 270;
constexpr std::int64_t segmentationFrames = 589;

inline FeatureDescription arrayFeature(std::string name, Shape shape) {
    return FeatureDescription::multiArray(std::move(name), std::move(shape));
}

// Power of one frequency over samples [from, from + count) of a 16 kHz signal.
inline double tonePower(const float* samples, std::int64_t count, double frequency) {
    if (count <= 0) return 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / 16000.0;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(count * count);
}

// A signal of samples at 16 kHz with the given tone (0 for silence) per stretch.
struct ToneStretch {
    double seconds;
    double frequency;  // 0: silence
};
inline std::vector<float> tones(const std::vector<ToneStretch>& stretches, int sampleRate = 16000) {
    std::vector<float> out;
    for (const auto& s : stretches) {
        const auto n = static_cast<std::int64_t>(std::llround(s.seconds * sampleRate));
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(out.size()) / sampleRate;
            out.push_back(
                s.frequency == 0
                    ? 0.0f
                    : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * s.frequency * t)));
        }
    }
    return out;
}

// Scores of `frames` x 7 classes; the caller's function picks the class of each frame from
// the audio of that frame.
inline MultiArray classScores(std::int64_t frames,
                              const std::function<int(std::int64_t)>& classOf) {
    MultiArray out({1, frames, 7}, MultiArrayDataType::float32);
    for (std::int64_t f = 0; f < frames; ++f) out.setValue(f * 7 + classOf(f), 1.0);
    return out;
}

inline std::shared_ptr<CallableModel> toneSegmentationModel(std::atomic<int>* calls = nullptr) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("audio", {1, 1, 160000})};
    d.outputDescriptions = {arrayFeature("segments", {1, segmentationFrames, 7})};
    return CallableModel::make(d, [calls](const FeatureProvider& in, platform::ml::ModelState*) {
        if (calls) ++*calls;
        const auto audio = in.featureValue("audio")->multiArrayValue();
        const float* x = audio->dataAs<float>();
        return CallableModel::Features{
            {"segments", classScores(segmentationFrames, [&](std::int64_t f) {
                 const float* frame = x + f * frameSamples;
                 const bool a = tonePower(frame, frameSamples, toneA) > 0.01;
                 const bool b = tonePower(frame, frameSamples, toneB) > 0.01;
                 return a && b ? 4 : a ? 1 : b ? 2 : 0;
             })}};
    });
}

// A segmentation model whose output is whatever `make` returns (broken variants).
// With no declared shape the model declares no output, so any output reaches the caller.
inline std::shared_ptr<CallableModel> fixedSegmentationModel(
    std::function<CallableModel::Features()> make,
    std::optional<Shape> declared = Shape{1, segmentationFrames, 7}) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("audio", {1, 1, 160000})};
    if (declared) d.outputDescriptions = {arrayFeature("segments", std::move(*declared))};
    return CallableModel::make(
        d, [make](const FeatureProvider&, platform::ml::ModelState*) { return make(); });
}

// What the embedding model last saw, for tests of the inputs.
struct EmbeddingCall {
    std::vector<float> waveformRow0;
    std::vector<float> maskRow0;
};

inline std::shared_ptr<CallableModel> toneEmbeddingModel(
    std::vector<EmbeddingCall>* seen = nullptr, std::int64_t outputValues = 3 * 256,
    std::int64_t maskFrames = segmentationFrames) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("waveform", {3, 160000}),
                           arrayFeature("mask", {3, maskFrames})};
    return CallableModel::make(d, [seen, outputValues](const FeatureProvider& in,
                                                       platform::ml::ModelState*) {
        const auto wave = *in.featureValue("waveform")->multiArrayValue();
        const auto mask = *in.featureValue("mask")->multiArrayValue();
        const std::int64_t frames = mask.shape()[1];
        const float* x = wave.dataAs<float>();
        const float* m = mask.dataAs<float>();
        if (seen) {
            seen->push_back({std::vector<float>(x, x + 160000), std::vector<float>(m, m + frames)});
        }
        double a = 0, b = 0;
        for (std::int64_t f = 0; f < frames && (f + 1) * frameSamples <= 160000; ++f) {
            if (m[f] <= 0) continue;
            a += m[f] * tonePower(x + f * frameSamples, frameSamples, toneA);
            b += m[f] * tonePower(x + f * frameSamples, frameSamples, toneB);
        }
        MultiArray out({outputValues}, MultiArrayDataType::float32);
        if (outputValues >= 2) {
            out.setValue(0, a);
            out.setValue(1, b);
        }
        return CallableModel::Features{{"embedding", out}};
    });
}

}  // namespace sonaveil::testing
