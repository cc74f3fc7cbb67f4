/*
 * Maps fixed-size embeddings to rho vectors through a model and compares rho vectors by cosine.
 * transform checks every embedding's length, runs a best-effort warm-up prediction on a zeroed
 * pooled buffer, then sends the embeddings through processBatch in slices of at most maxBatchSize
 * and concatenates the rows in input order. processBatch copies one slice into an aligned float32
 * array, predicts, and splits the rho output into one row per embedding. transformEmbedding is the
 * single-embedding form of transform.
 */
#include "sonaveil/diarization/offline/PLDATransform.hpp"

#include <accel/VectorExtras.hpp>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonaveil {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Rethrows the exception being handled to read its message, so it may only be called inside a
// catch block; elsewhere the bare throw ends the program through std::terminate.
std::string describeCurrent() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<const platform::ml::Model> pldaRhoModel,
                             std::vector<double> psi)
    : model_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings, const std::stop_token& stop) const {
    // No embeddings means no warm-up and no model call.
    if (embeddings.empty()) return {};
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(embedding.size()));
        }
    }
    // A warm-up failure never stops the transform; the real batches below still run and raise
    // their own errors.
    try {
        warmUp();
    } catch (...) {
        logger_.debug("PLDA warmup skipped due to error: " + describeCurrent());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::size_t limit = static_cast<std::size_t>(maxBatchSize);
    // With a limit of 32 and 70 embeddings the slices are [0, 32), [32, 64) and [64, 70).
    // Cancellation is checked only before each slice, so a slice already sent to the model
    // finishes first.
    for (std::size_t begin = 0; begin < embeddings.size();) {
        checkCancellation(stop);
        const std::size_t end = std::min(embeddings.size(), begin + limit);
        auto batch = processBatch(embeddings, begin, end);
        for (auto& row : batch) rows.push_back(std::move(row));
        begin = end;
    }
    return rows;
}

std::vector<double> PLDATransform::transformEmbedding(const std::vector<float>& embedding,
                                                      const std::stop_token& stop) const {
    // Checked here as well so the message names a single embedding rather than a batch.
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration(
            "Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
            std::to_string(embedding.size()));
    }
    auto rows = transform({embedding}, stop);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

void PLDATransform::warmUp() const {
    // The pool key includes the dimension, so repeated warm-ups reuse one buffer; it is zeroed
    // every time so earlier contents never reach the model.
    MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, embeddingDimension}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < input.count(); ++i) input.setValue(i, 0.0);
    // The prediction result is discarded; only the model call matters.
    const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", input}});
    (void)model_->predictionFeatures(provider);
}

std::vector<std::vector<double>> PLDATransform::processBatch(
    const std::vector<std::vector<float>>& embeddings, std::size_t begin, std::size_t end) const {
    const auto count = static_cast<std::int64_t>(end - begin);
    // Guards direct callers; transform never passes more than maxBatchSize rows.
    if (count > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " +
                                                        std::to_string(maxBatchSize) + ", got " +
                                                        std::to_string(count));
    }
    MultiArray input =
        memoryOptimizer_->createAlignedArray({count, embeddingDimension}, MultiArrayDataType::float32);
    float* data = input.dataAs<float>();
    // Rows are written at the array's own row stride, which can exceed embeddingDimension when
    // rows are padded for alignment, so one block copy of all embeddings could misplace them.
    const std::int64_t rowStride = input.strides()[0];
    for (std::int64_t i = 0; i < count; ++i) {
        std::memcpy(data + i * rowStride, embeddings[begin + static_cast<std::size_t>(i)].data(),
                    static_cast<std::size_t>(embeddingDimension) * sizeof(float));
    }
    auto outputs = model_->predictionFeatures(ZeroCopyDiarizerFeatureProvider({{"embeddings", input}}));
    const auto found = outputs.find("rho");
    // A missing rho output and one that is not a multi-array end in the same error.
    const MultiArray* rho = found == outputs.end() ? nullptr : found->second.multiArray();
    if (rho == nullptr) {
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    }
    // The output is read through its own element type and strides, and only when it holds a
    // full row per embedding: a short or half-precision array must not be read as floats.
    const std::int64_t needed = count * rhoDimension;
    if (rho->count() < needed) {
        throw OfflineDiarizationError::processingFailed(
            "PldaRho rho output holds " + std::to_string(rho->count()) + " values, expected " +
            std::to_string(needed));
    }
    std::vector<double> flat(static_cast<std::size_t>(needed));
    if (rho->dataType() == MultiArrayDataType::float32 && rho->isContiguous()) {
        platform::accel::convert(std::span<const float>(rho->dataAs<float>(), flat.size()), flat);
    } else {
        for (std::int64_t i = 0; i < needed; ++i) flat[static_cast<std::size_t>(i)] = rho->value(i);
    }
    // Row r takes flat[r * rhoDimension, (r + 1) * rhoDimension); for three embeddings the rows
    // start at 0, rhoDimension and 2 * rhoDimension.
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(count));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto from = flat.begin() + static_cast<std::ptrdiff_t>(r * rhoDimension);
        rows[r].assign(from, from + rhoDimension);
    }
    return rows;
}

// Cosine of two rho vectors: 0 when either has the wrong length or a zero norm, 1 for vectors
// pointing the same way, -1 for opposite ones.
double PLDATransform::similarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
    const double dot = platform::accel::dot(a, b);
    const double denominator =
        std::sqrt(platform::accel::dot(b, b)) * std::sqrt(platform::accel::dot(a, a));
    return denominator <= 0.0 ? 0.0 : dot / denominator;
}

}  // namespace sonaveil
