#pragma once
// The JSON form of a custom vocabulary file: thresholds (each optional) and the terms.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/vocabulary/CustomVocabularyTerm.hpp"

namespace sonaveil {

struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    // Keys are matched exactly, unknown keys ignored, null counts as absent. A syntax error, a
    // missing "terms" or "text", or a value of the wrong type throws: DecodingError naming the
    // key, or the JSON parser's own error.
    static CustomVocabularyConfig decode(std::string_view json);
    // Absent values are left out; the lowercase form of a term is never written.
    std::string encode() const;
};

}  // namespace sonaveil
