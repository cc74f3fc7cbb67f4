#pragma once
// A custom vocabulary with its thresholds, and the loaders of its two file formats.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonaveil/vocabulary/ContextBiasingConstants.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CustomVocabularyTerm.hpp"

namespace sonaveil {

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int minTermLength = ContextBiasingConstants::defaultMinTermLength;

    // A JSON vocabulary file. Term texts are sanitised; warnings are logged.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A plain-text vocabulary: one term per line, "term: alias, alias", "#" comments.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // A plain-text vocabulary whose terms get CTC token ids from the variant's tokenizer, with
    // the variant's CTC models fetched (when missing) and loaded from the default folder.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(
        const std::string& path, CtcModelVariant variant, std::stop_token stop = {});

    struct SanitizedText {
        std::string text;
        std::vector<std::string> warnings;
    };
    // Drops newlines and non-space whitespace from a text holding control characters and lists
    // what looks unusual about it. Never trims.
    static SanitizedText sanitizeTermText(std::string_view text);
};

}  // namespace sonaveil
