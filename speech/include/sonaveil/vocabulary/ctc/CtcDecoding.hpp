#pragma once
// Turning per-frame CTC scores (natural-log domain, one score per token id) into text: greedy
// decoding, and prefix beam search with an optional word bigram language model scored each time
// a word is completed. Pieces that start with "\u2581" begin a new word.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ml/MultiArray.hpp"
#include "sonaveil/vocabulary/ctc/ARPALanguageModel.hpp"

namespace sonaveil {

using CtcVocabulary = std::unordered_map<int, std::string>;

// The pieces of the ids joined, each "\u2581" made a space, spaces and tabs trimmed from both
// ends; ids without a piece are skipped.
std::string tokensToText(std::span<const int> tokenIds, const CtcVocabulary& vocabulary);

// Best id per frame, repeats collapsed, blanks dropped. Empty frames are skipped.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const CtcVocabulary& vocabulary, int blankId);
// The same over the first batch entry of a [batch, frames, vocabulary, ...] array, read through
// its strides. Throws std::invalid_argument for an array of rank under 3 or of integer type.
std::string ctcGreedyDecode(const platform::ml::MultiArray& logits, const CtcVocabulary& vocabulary,
                            int blankId);

// Prefix beam search. Frames shorter than the first frame read the missing entries as -inf.
// Throws std::invalid_argument for a negative beam width or candidate count.
std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs,
                                const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                float alpha, float beta, int tokenCandidates);
// The same over the first batch entry of an array, as for ctcGreedyDecode.
std::string ctcPrefixBeamSearch(const platform::ml::MultiArray& logits,
                                const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                float alpha, float beta, int tokenCandidates);

}  // namespace sonaveil
