#pragma once
// The greedy decoding step and model plumbing both grapheme-to-phoneme models share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ml/FeatureProvider.hpp"
#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::G2PDecoding {

// The best next token at position length - 1 of "logits" [1, L, ..., V]: the highest score,
// the lowest index on a tie, NaN never winning, 0 when V is 0. None when the array has fewer
// than three dimensions, no batch row or fewer than `length` positions, so a malformed output
// is refused instead of read past.
std::optional<std::int64_t> bestToken(const platform::ml::MultiArray& logits, std::int64_t length);

// One greedy step: the decoder run on the input and the best token of its "logits" at position
// length - 1. None when the prediction fails, has no usable "logits" or names a token beyond
// 32 bits: the callers' decoder-prediction error.
std::optional<std::int32_t> nextToken(platform::ml::Model& decoder,
                                      const platform::ml::FeatureProvider& input,
                                      std::int64_t length);

// A [1, N] int32 array of the values.
platform::ml::MultiArray int32Row(const std::vector<std::int32_t>& values);

// The named output as a multi-array, if there is one.
std::optional<platform::ml::MultiArray> arrayOutput(const platform::ml::FeatureProvider& outputs,
                                                    const std::string& name);

// Whether the environment names a continuous-integration run ("CI" set, to anything).
bool inContinuousIntegration();

}  // namespace sonaveil::G2PDecoding
