/*
 * Helpers for greedy step-by-step decoding with the platform's ML models: loading a model folder,
 * turning int32 ids into input rows, reading a named multi-array output and picking the
 * highest-scoring next token from it.
 */
#include "tts/frontend/G2PDecoding.hpp"

#include <cstdlib>
#include <limits>

#include "sonaveil/tts/frontend/G2PModelLoader.hpp"

namespace sonaveil {

std::shared_ptr<platform::ml::Model> loadG2PModelFolder(
    const std::filesystem::path& folder, const platform::ml::ModelConfiguration& configuration) {
    // Forwards to the platform loader, so any failure is whatever that call reports.
    return platform::ml::Model::load(folder, configuration);
}

namespace G2PDecoding {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

std::optional<std::int64_t> bestToken(const MultiArray& logits, std::int64_t length) {
    const auto& shape = logits.shape();
    if (shape.size() < 3 || shape[0] < 1 || length < 1 || shape[1] < length) return std::nullopt;
    const std::int64_t vocabulary = shape.back();
    // Every dimension is read at index 0 except two: the position, fixed at length - 1, and the
    // last, which walks the vocabulary.
    std::vector<std::int64_t> index(shape.size(), 0);
    index[1] = length - 1;
    std::int64_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        index.back() = v;
        const double score = logits.value(index);
        // The strict comparison keeps the lowest index on a tie and never lets NaN replace the
        // best score.
        if (score > bestScore) {
            best = v;
            bestScore = score;
        }
    }
    return best;
}

std::optional<std::int32_t> nextToken(platform::ml::Model& decoder,
                                      const platform::ml::FeatureProvider& input,
                                      std::int64_t length) {
    std::optional<std::int64_t> best;
    // Any std::exception from the prediction or from reading the array becomes none.
    try {
        if (const auto logits = arrayOutput(*decoder.prediction(input), "logits"))
            best = bestToken(*logits, length);
    } catch (const std::exception&) {
    }
    if (!best || *best > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*best);
}

MultiArray int32Row(const std::vector<std::int32_t>& values) {
    MultiArray row({1, static_cast<std::int64_t>(values.size())}, MultiArrayDataType::int32);
    auto* data = row.dataAs<std::int32_t>();
    // Values are written into the array's buffer in order.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return row;
}

std::optional<MultiArray> arrayOutput(const platform::ml::FeatureProvider& outputs,
                                      const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

bool inContinuousIntegration() { return std::getenv("CI") != nullptr; }

}  // namespace G2PDecoding
}  // namespace sonaveil
