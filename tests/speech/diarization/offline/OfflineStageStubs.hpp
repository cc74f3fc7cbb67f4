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

struct SegmentationCall {
    platform::ml::Shape shape;
    const void* data = nullptr;
    // Every window's samples, when the stub keeps them.
    std::vector<std::vector<float>> windows;
};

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

struct SegmentationStub {
    std::shared_ptr<platform::ml::CallableModel> model;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<SegmentationCall>> calls =
        std::make_shared<std::vector<SegmentationCall>>();

    std::vector<SegmentationCall> recorded() const {
        std::lock_guard lock(*mutex);
        return *calls;
    }
};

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
    if (!options.scores) options.scores = oneHotScores;
    auto mutex = stub.mutex;
    auto calls = stub.calls;
    stub.model = platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            const MultiArray audio = *input.featureValue("audio")->multiArrayValue();
            const std::int64_t n = audio.shape()[0];
            const std::int64_t c = audio.shape()[2];
            const std::int64_t f = options.frames;
            const std::int64_t k = options.classes;
            SegmentationCall call{audio.shape(), audio.dataPointer(), {}};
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
                if (w >= answered) continue;
                for (std::int64_t t = 0; t < f; ++t) {
                    const std::int64_t index[] = {w, 0, t * c / f};
                    const auto row = options.scores(static_cast<float>(audio.value(index)), k);
                    for (std::int64_t i = 0; i < k; ++i) {
                        out.setValue((w * f + t) * k + i, row[static_cast<std::size_t>(i)]);
                    }
                }
            }
            {
                std::lock_guard lock(*mutex);
                calls->push_back(std::move(call));
            }
            return platform::ml::Model::Features{{options.outputName, out}};
        });
    return stub;
}

}  // namespace sonaveil::testing
