#pragma once
// One encoded phoneme sequence through the seven Kokoro stages into 24 kHz samples. This side
// only builds the input tensors, changes element types between stages, rounds the durations,
// holds the frame cap and times each stage; everything acoustic happens inside the models.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"

namespace sonaveil {

class DedaduRavModelStore;

// Milliseconds spent in each stage's prediction.
struct DedaduRavStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double& field(DedaduRavStage stage);
    double total() const {
        return albert + postAlbert + alignment + prosody + noise + vocoder + tail;
    }
    bool operator==(const DedaduRavStageTimings&) const = default;
};

struct DedaduRavSynthesisResult {
    std::vector<float> samples;
    std::int64_t sampleRate = DedaduRavConstants::sampleRate;
    std::int64_t encoderTokens = 0;
    std::int64_t acousticFrames = 0;
    DedaduRavStageTimings timings;

    double duration() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

namespace DedaduRavSynthesizer {

using platform::ml::MultiArray;
using platform::ml::Shape;
using Inputs = std::map<std::string, MultiArray>;
// The model for a stage when it is reached; null when it is not loaded.
using StageModels = std::function<std::shared_ptr<platform::ml::Model>(DedaduRavStage)>;

// Runs the stages with the store's models. Throws RavareDerIduzi (modelNotLoaded,
// predictionFailed, unexpectedOutputShape, acousticFramesExceedCap) or the runtime's error;
// std::invalid_argument when a style vector does not hold 128 values.
DedaduRavSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                    std::span<const float> styleS,
                                    std::span<const float> styleTimbre, DedaduRavModelStore& store,
                                    float speed);
// The same with the stage models from any source.
DedaduRavSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                    std::span<const float> styleS,
                                    std::span<const float> styleTimbre, const StageModels& models,
                                    float speed);

// Predicts, storing the milliseconds in elapsedMs; a failure is predictionFailed.
platform::ml::Model::Features runStage(DedaduRavStage stage, const platform::ml::Model& model,
                                       const Inputs& inputs, double& elapsedMs);
// The named multi-array output, or unexpectedOutputShape.
MultiArray outputArray(const std::string& name, const platform::ml::Model::Features& outputs,
                       DedaduRavStage stage);

// Each duration rounded half away from zero, at least 1. Throws unexpectedOutputShape for a
// value that is not finite or outside the 32-bit range, acousticFramesExceedCap above 2000.
std::vector<std::int32_t> roundedDurations(std::span<const float> durations, std::int64_t& sum);

MultiArray makeInt32Array(const Shape& shape, std::span<const std::int32_t> values);
MultiArray makeFloat16Array(const Shape& shape, std::span<const float> values);
MultiArray makeFloat32Array(const Shape& shape, std::span<const float> values);
// New dense arrays of the type from any source of the same element count (strides honoured).
MultiArray copyToFloat16(const Shape& shape, const MultiArray& source);
MultiArray copyToFloat32(const Shape& shape, const MultiArray& source);
// Every element in row-major order as a float.
std::vector<float> floatValues(const MultiArray& array);

}  // namespace DedaduRavSynthesizer

}  // namespace sonaveil
