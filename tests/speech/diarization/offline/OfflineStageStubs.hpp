#pragma once
// In-process stand-ins for the offline segmentation model. The class of frame t of a window is
// read from the window's own sample at t × C / F (rounded to the nearest class, clamped to the
// classes), so a window that is misplaced, shifted or lost decodes to the wrong classes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::testing {

// Shape and data address of one call's audio input; only the address is kept, not the samples it
// pointed at.
struct SegmentationCall {
    platform::ml::Shape shape;
    const void* data = nullptr;
    // Every window's samples, when the stub keeps them.
    std::vector<std::vector<float>> windows;
};

// F and K of the answer; the input's own window count n is taken from the audio shape.
struct SegmentationStubOptions {
    std::int64_t frames = 10;
    std::int64_t classes = 7;
    // Answer [F, K] instead of [n, F, K].
    bool singleWindowShape = false;
    bool keepWindows = false;
    std::string outputName = "segments";
    // Scores of one frame from the frame's sample; default: 5 for the sample's class, 0 else.
    std::function<std::vector<float>(float sample, std::int64_t classes)> scores;
};

// The closure holds the same mutex and call list, so calls made through the model show up here.
struct SegmentationStub {
    std::shared_ptr<platform::ml::CallableModel> model;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<SegmentationCall>> calls =
        std::make_shared<std::vector<SegmentationCall>>();

    // Copies the list under the lock, so a reader never sees a push_back in progress.
    std::vector<SegmentationCall> recorded() const {
        std::lock_guard lock(*mutex);
        return *calls;
    }
};

// Rounds to the nearest integer and clamps it into the classes, e.g. 2.4 gives class 2, -1 gives
// class 0, and 9 with 7 classes gives class 6; with zero classes the empty row is returned before
// any index is taken.
inline std::vector<float> oneHotScores(float sample, std::int64_t classes) {
    std::vector<float> row(static_cast<std::size_t>(classes), 0.0f);
    if (classes < 1) return row;
    const auto c = static_cast<std::int64_t>(std::lround(sample));
    row[static_cast<std::size_t>(std::clamp<std::int64_t>(c, 0, classes - 1))] = 5.0f;
    return row;
}

inline SegmentationStub makeSegmentation(SegmentationStubOptions options = {}) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    SegmentationStub stub;
    platform::ml::ModelDescription description;
    description.inputDescriptions = {FeatureDescription::multiArray("audio", {})};
    description.outputDescriptions = {FeatureDescription::multiArray(options.outputName, {})};
    // Filled in here so the closure, which copies options, never calls an empty std::function.
    if (!options.scores) options.scores = oneHotScores;
    auto mutex = stub.mutex;
    auto calls = stub.calls;
    stub.model = platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            const MultiArray audio = *input.featureValue("audio")->multiArrayValue();
            // The audio is read as [n, ?, c]: n windows of c samples, with only index 0 of the
            // middle axis used.
            const std::int64_t n = audio.shape()[0];
            const std::int64_t c = audio.shape()[2];
            const std::int64_t f = options.frames;
            const std::int64_t k = options.classes;
            SegmentationCall call{audio.shape(), audio.dataPointer(), {}};
            // A single-window answer has room for one window only, so scores are written for
            // window 0 while every window's samples are still kept.
            const std::int64_t answered = options.singleWindowShape ? 1 : n;
            MultiArray out(options.singleWindowShape ? platform::ml::Shape{f, k}
                                                     : platform::ml::Shape{n, f, k},
                           platform::ml::MultiArrayDataType::float32);
            for (std::int64_t w = 0; w < n; ++w) {
                if (options.keepWindows) {
                    std::vector<float> samples(static_cast<std::size_t>(c));
                    for (std::int64_t i = 0; i < c; ++i) {
                        const std::int64_t index[] = {w, 0, i};
                        samples[static_cast<std::size_t>(i)] = static_cast<float>(audio.value(index));
                    }
                    call.windows.push_back(std::move(samples));
                }
                // Skipped after keeping the window, so keepWindows still records windows that get
                // no scores.
                if (w >= answered) continue;
                for (std::int64_t t = 0; t < f; ++t) {
                    // Integer division picks the sample, e.g. c = 100, f = 10 and t = 3 read
                    // sample 30, so each frame's class comes from the start of its tenth.
                    const std::int64_t index[] = {w, 0, t * c / f};
                    const auto row = options.scores(static_cast<float>(audio.value(index)), k);
                    for (std::int64_t i = 0; i < k; ++i) {
                        // Row-major flat index; w stays below answered, so with the [F, K] shape
                        // it is always 0 and the writes fit.
                        out.setValue((w * f + t) * k + i, row[static_cast<std::size_t>(i)]);
                    }
                }
            }
            {
                // Only the append is locked; the scoring above touches no shared state.
                std::lock_guard lock(*mutex);
                calls->push_back(std::move(call));
            }
            // Answered under outputName, so a test can rename it to exercise a missing output.
            return platform::ml::Model::Features{{options.outputName, out}};
        });
    return stub;
}

// Filter bank: output "fbank_features" of shape [1, frames, 1], the mean of each of `frames`
// equal stretches of the input. Keeps every input it is given.
struct FbankStubOptions {
    // Constraint placed on the "audio" input description; shape [1, 1, 100] unless a test sets
    // another.
    platform::ml::MultiArrayConstraint audio{{1, 1, 100}};
    std::int64_t frames = 10;
    std::string outputName = "fbank_features";
    // Answer the output with a number instead of an array.
    bool numberOutput = false;
};

// The shared mutex and inputs let seen() return every audio array the model received, in call
// order.
struct FbankStub {
    std::shared_ptr<platform::ml::CallableModel> model;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<platform::ml::MultiArray>> inputs =
        std::make_shared<std::vector<platform::ml::MultiArray>>();

    std::vector<platform::ml::MultiArray> seen() const {
        std::lock_guard lock(*mutex);
        return *inputs;
    }
};

inline FbankStub makeFbank(FbankStubOptions options = {}) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    FbankStub stub;
    platform::ml::ModelDescription description;
    FeatureDescription audio = FeatureDescription::multiArray("audio", {});
    audio.multiArrayConstraint = options.audio;
    description.inputDescriptions = {audio};
    description.outputDescriptions = {FeatureDescription::multiArray(options.outputName, {})};
    auto mutex = stub.mutex;
    auto inputs = stub.inputs;
    stub.model = platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            // Recorded before any output is built, so inputs are kept even when numberOutput
            // discards the array.
            const MultiArray in = *input.featureValue("audio")->multiArrayValue();
            {
                std::lock_guard lock(*mutex);
                inputs->push_back(in);
            }
            const std::int64_t f = options.frames;
            MultiArray out({1, f, 1}, platform::ml::MultiArrayDataType::float32);
            for (std::int64_t t = 0; t < f; ++t) {
                // Stretch t is [t·count/f, (t+1)·count/f), e.g. 100 samples and 10 frames make t =
                // 3 cover samples 30 to 39; with fewer samples than frames some stretches are
                // empty and give 0.
                const std::int64_t from = t * in.count() / f;
                const std::int64_t to = (t + 1) * in.count() / f;
                double sum = 0.0;
                for (std::int64_t i = from; i < to; ++i) sum += in[i];
                out.setValue(t, to > from ? sum / static_cast<double>(to - from) : 0.0);
            }
            // The averages are computed but replaced by the number 0.0 under the same name.
            if (options.numberOutput) {
                return platform::ml::Model::Features{
                    {options.outputName, platform::ml::FeatureValue::fromDouble(0.0)}};
            }
            return platform::ml::Model::Features{{options.outputName, out}};
        });
    return stub;
}

// noOutput answers "embedding" with a number instead of an array.
enum class EmbeddingVariant { values256, values255, noOutput, float16 };

// Speaker embedding: with m the weighted mean of the filter-bank frames (weight frame t on
// feature frame t), value j < 255 is sin(0.05 (j + 1) m) and value 255 the sum of the weights,
// so the embedding follows both the audio under the mask and the mask itself. Keeps every
// weights input it is given.
struct EmbeddingStubOptions {
    // Constraint placed on the "weights" input description; shape [1, 10] unless a test sets
    // another.
    platform::ml::MultiArrayConstraint weights{{1, 10}};
    EmbeddingVariant variant = EmbeddingVariant::values256;
};

// weights holds each call's mask values as floats, in call order.
struct EmbeddingStub {
    std::shared_ptr<platform::ml::CallableModel> model;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::vector<float>>> weights =
        std::make_shared<std::vector<std::vector<float>>>();

    std::vector<std::vector<float>> seen() const {
        std::lock_guard lock(*mutex);
        return *weights;
    }
};

// e.g. mean 2 and weight sum 3 give e[0] = sin(0.1), e[1] = sin(0.2) and e[255] = 3.
inline std::vector<float> stubEmbedding(double mean, double weightSum) {
    std::vector<float> e(256);
    for (std::size_t j = 0; j < 255; ++j) {
        e[j] = static_cast<float>(std::sin(0.05 * static_cast<double>(j + 1) * mean));
    }
    e[255] = static_cast<float>(weightSum);
    return e;
}

inline EmbeddingStub makeEmbedding(EmbeddingStubOptions options = {}) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    EmbeddingStub stub;
    platform::ml::ModelDescription description;
    FeatureDescription weights = FeatureDescription::multiArray("weights", {});
    weights.multiArrayConstraint = options.weights;
    description.inputDescriptions = {FeatureDescription::multiArray("fbank_features", {}), weights};
    description.outputDescriptions = {FeatureDescription::multiArray("embedding", {})};
    auto mutex = stub.mutex;
    auto seen = stub.weights;
    stub.model = platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            const MultiArray features = *input.featureValue("fbank_features")->multiArrayValue();
            const MultiArray w = *input.featureValue("weights")->multiArrayValue();
            // Kept as floats before any use, so a call records its mask even with the noOutput
            // variant.
            std::vector<float> mask(static_cast<std::size_t>(w.count()));
            for (std::int64_t i = 0; i < w.count(); ++i) mask[static_cast<std::size_t>(i)] = static_cast<float>(w[i]);
            {
                std::lock_guard lock(*mutex);
                seen->push_back(mask);
            }
            double weighted = 0.0;
            double total = 0.0;
            // Weight t pairs with flat feature value t; values past the shorter array are ignored.
            for (std::int64_t t = 0; t < std::min(features.count(), w.count()); ++t) {
                weighted += w[t] * features[t];
                total += w[t];
            }
            // A zero weight sum gives mean 0, so values 0 to 254 are sin(0) = 0 and value 255 is
            // 0.
            auto values = stubEmbedding(total > 0.0 ? weighted / total : 0.0, total);
            // Drops the weight sum, leaving 255 values.
            if (options.variant == EmbeddingVariant::values255) values.pop_back();
            const auto type = options.variant == EmbeddingVariant::float16
                                  ? platform::ml::MultiArrayDataType::float16
                                  : platform::ml::MultiArrayDataType::float32;
            MultiArray out({1, static_cast<std::int64_t>(values.size())}, type);
            for (std::size_t j = 0; j < values.size(); ++j) out.setValue(static_cast<std::int64_t>(j), values[j]);
            // The array is built but the number 0.0 is returned in its place.
            if (options.variant == EmbeddingVariant::noOutput) {
                return platform::ml::Model::Features{
                    {"embedding", platform::ml::FeatureValue::fromDouble(0.0)}};
            }
            return platform::ml::Model::Features{{"embedding", out}};
        });
    return stub;
}

}  // namespace sonaveil::testing
