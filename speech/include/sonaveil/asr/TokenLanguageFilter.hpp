#pragma once
// Swaps a decided token whose text does not fit the hinted language's script for the best
// top-K candidate that does. Works on one token at a time and never fails.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sonaveil/foundation/Language.hpp"

namespace sonaveil {

struct TokenLanguageFilter {
    using Vocabulary = std::unordered_map<int, std::string>;

    // The tokens that Latin-script languages other than English swap for Latin alternatives.
    static const std::unordered_set<int>& replaceableTokenIds();

    static void filter(int& token, float& confidence,
                       const std::optional<std::vector<int>>& topKIds,
                       const std::optional<std::vector<float>>& topKLogits,
                       std::optional<Language> language, const Vocabulary* vocabulary, int blankId);

    static void replaceListedToken(int& token, float& confidence, const std::vector<int>& topKIds,
                                   const std::vector<float>& topKLogits,
                                   const Vocabulary& vocabulary, int blankId);
};

}  // namespace sonaveil
