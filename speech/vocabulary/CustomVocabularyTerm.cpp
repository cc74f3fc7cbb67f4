/*
 * Holds one vocabulary term with its optional weight, aliases and token id lists, and computes a
 * lowercased copy of the text once at construction. textLowercased_ reads the member text_, so
 * text_ must be declared before it.
 */
#include "sonaveil/vocabulary/CustomVocabularyTerm.hpp"

#include "foundation/UnicodeText.hpp"

namespace sonaveil {

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      textLowercased_(unicode::lowercased(text_)) {}

}  // namespace sonaveil
