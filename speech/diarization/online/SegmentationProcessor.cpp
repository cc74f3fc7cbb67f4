/*
 * Runs the segmentation model on one zero-padded audio window and reduces its per-frame class
 * scores to per-frame activity of three local speakers. Each frame's highest-scoring class is
 * looked up in a powerset table that says which of the three speakers that class marks. Every
 * output frame is therefore a vector of three 0/1 values with at most two ones.
 */
#include "sonaveil/diarization/online/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>

#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Local speakers active in each powerset class.
constexpr std::array<std::array<float, 3>, 7> powerset = {{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger("Segmentation"), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Result SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
    std::int64_t chunkSize) const {
    // Input shape is [1, 1, chunkSize]. Audio longer than chunkSize is truncated and shorter audio
    // is zero-padded.
    const MultiArray input =
        memoryOptimizer->createAlignedArray({1, 1, chunkSize}, MultiArrayDataType::float32);
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(audioChunk.size()), chunkSize);
    float* data = input.dataAs<float>();
    std::copy_n(audioChunk.data(), n, data);
    std::fill(data + n, data + chunkSize, 0.0f);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", input}});
    auto output = segmentationModel.prediction(provider);
    const auto feature = output ? output->featureValue("segments") : std::nullopt;
    const auto segments = feature ? feature->multiArrayValue() : std::nullopt;
    if (!segments) {
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    }
    const auto& shape = segments->shape();
    // The output must have at least [batch, frames, classes] dimensions, with classCount classes.
    if (shape.size() < 3) {
        throw DiarizerError::processingFailed("Segmentation output has " +
                                              std::to_string(shape.size()) +
                                              " dimensions; expected [batch, frames, classes]");
    }
    if (shape[2] != classCount) {
        throw DiarizerError::processingFailed("Segmentation output has " +
                                              std::to_string(shape[2]) +
                                              " classes per frame; expected 7");
    }
    const std::int64_t frameCount = shape[1];

    // Read through the output's strides: a model may hand back a padded or transposed array.
    std::vector<std::int64_t> index(shape.size(), 0);
    // index[0] and any index past the third stay 0, so only the first batch entry is read.
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(frameCount));
    for (std::int64_t f = 0; f < frameCount; ++f) {
        index[1] = f;
        std::int64_t best = 0;
        double bestScore = 0.0;
        for (std::int64_t k = 0; k < classCount; ++k) {
            index[2] = k;
            const double score = segments->value(index);
            // k == 0 seeds the maximum, and later classes win only when strictly greater, so ties
            // go to the lower class. Example: equal scores for classes 1 and 4 pick speaker 0
            // alone.
            if (k == 0 || score > bestScore) {
                best = k;
                bestScore = score;
            }
        }
        const auto& active = powerset[static_cast<std::size_t>(best)];
        frames[static_cast<std::size_t>(f)].assign(active.begin(), active.end());
    }
    // The raw model output is returned alongside the frames.
    return {SegmentationFrames{std::move(frames)}, std::move(output)};
}

}  // namespace sonaveil
