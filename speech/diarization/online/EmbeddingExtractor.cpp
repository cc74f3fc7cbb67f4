/*
 * Turns audio plus per-speaker frame masks into one fixed-size speaker embedding per mask, using
 * the embedding model. The waveform and mask arrays are allocated once per call through the memory
 * optimizer, filled, and wrapped in a single feature provider. Each mask is then written into the
 * mask array in turn, and the model runs once per mask. A short clip is repeated to fill the
 * window, and the covered part of each mask is repeated the same way so the two stay aligned.
 */
#include "sonaveil/diarization/online/EmbeddingExtractor.hpp"

#include <algorithm>
#include <numeric>

#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Repeats the first `filled` values of row[0, length) end to end until the row is full.
void tile(float* row, std::int64_t filled, std::int64_t length) {
    // Doubles the copied prefix on each pass. Example: filled 3 and length 10 copy 3, 3, then 1
    // values, giving a b c a b c a b c a. filled 0 leaves the row unchanged.
    std::int64_t k = filled;
    while (k > 0 && k < length) {
        const std::int64_t count = std::min(length - k, k);
        std::copy_n(row, count, row + k);
        k += count;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel)
    : model_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) const {
    std::vector<std::vector<float>> embeddings;
    // No masks means no model calls and an empty result.
    if (masks.empty()) return embeddings;

    const auto frameCount = static_cast<std::int64_t>(masks.front().size());
    // Every mask must be at least as long as the first. Only the first frameCount values of a
    // longer mask reach the model, though its whole length counts toward activity.
    for (const auto& mask : masks) {
        if (static_cast<std::int64_t>(mask.size()) < frameCount) {
            throw DiarizerError::processingFailed("Speaker mask of " + std::to_string(mask.size()) +
                                                  " frames is shorter than the first (" +
                                                  std::to_string(frameCount) + ")");
        }
    }
    const auto n = static_cast<std::int64_t>(audio.size());
    const MultiArray waveform =
        memoryOptimizer_->createAlignedArray({3, windowSamples}, MultiArrayDataType::float32);
    const MultiArray maskArray =
        memoryOptimizer_->createAlignedArray({3, frameCount}, MultiArrayDataType::float32);

    // Rows 0..2 take consecutive stretches of the audio; a short clip is tiled over row 0.
    float* wave = waveform.dataAs<float>();
    const std::int64_t waveRowStride = waveform.strides()[0];
    // Audio beyond three windows is not used.
    for (std::int64_t row = 0; row < 3; ++row) {
        const std::int64_t from = row * windowSamples;
        if (from >= n) break;
        std::copy_n(audio.data() + from, std::min(windowSamples, n - from),
                    wave + row * waveRowStride);
    }
    // Tiling happens only when the audio is shorter than one window; empty audio is not copied or
    // tiled.
    if (n >= 1 && n < windowSamples) tile(wave, n, windowSamples);

    // Mask frames covered by the audio, to the nearest whole frame.
    const std::int64_t covered =
        std::min(frameCount, (n * frameCount + windowSamples / 2) / windowSamples);
    // Example: audio half a window long with 100 mask frames gives covered 50. Audio a full window
    // or longer covers all frames.
    float* maskRow = maskArray.dataAs<float>();
    const std::int64_t maskExtent = maskArray.extent();

    // Built once; each pass below rewrites the contents of the mask array before predicting.
    const ZeroCopyDiarizerFeatureProvider provider({{"waveform", waveform}, {"mask", maskArray}});
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // Below the threshold the model is not run and the mask gets a zero vector, keeping one
        // entry per mask.
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // Clear the whole array, then copy the covered frames and tile them to the full length.
        std::fill_n(maskRow, maskExtent, 0.0f);
        std::copy_n(mask.data(), covered, maskRow);
        tile(maskRow, covered, frameCount);

        const auto output = model_->prediction(provider);
        const auto feature = output ? output->featureValue("embedding") : std::nullopt;
        const auto values = feature ? feature->multiArrayValue() : std::nullopt;
        // A missing embedding output also gives a zero vector, while an output with too few values
        // throws.
        if (!values) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        if (values->count() < embeddingSize) {
            logger_.error("Embedding output holds " + std::to_string(values->count()) +
                          " values; expected at least 256");
            throw DiarizerError::embeddingExtractionFailed();
        }
        // Only the first embeddingSize values are kept, converted to float.
        std::vector<float> embedding(embeddingSize);
        for (std::int64_t i = 0; i < embeddingSize; ++i) {
            embedding[static_cast<std::size_t>(i)] = static_cast<float>(values->value(i));
        }
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

}  // namespace sonaveil
