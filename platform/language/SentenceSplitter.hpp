#pragma once
// Sentence boundaries of a text by the Unicode sentence rules of a language, with the
// language's abbreviations ("Mr.", "e.g.") kept inside their sentence where such data exists.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::language {

// The byte ranges [begin, end) of the sentences of a UTF-8 text, in order and covering it
// whole. `locale` is an ICU locale name ("en", "de", "zh_Hans"...); an unknown one gets the
// root rules. Empty for an empty text; the whole text as one range when no rules can be loaded.
std::vector<std::pair<std::size_t, std::size_t>> sentenceRanges(std::string_view utf8Text,
                                                                std::string_view locale);

}  // namespace platform::language
