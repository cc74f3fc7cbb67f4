#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonaveil/foundation/Script.hpp"

namespace sonaveil {

// The languages a caller may name as a recognition hint.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

const std::array<Language, 28>& allLanguages();
// The two-letter code ("en", "el", ...).
std::string_view toRawValue(Language language);
// Exact, case-sensitive match of the whole code.
std::optional<Language> languageFromRawValue(std::string_view code);
Script scriptOf(Language language);

// The piece text of a vocabulary entry: the entry with every word-boundary marker removed.
std::string removeWordBoundaryMarkers(std::string_view piece);

struct ScriptTokenMatch {
    int id;
    float probability;
};

// The candidate with the highest logit whose vocabulary piece (word-boundary markers removed) fits
// the script, with its softmax probability over the first min(ids, logits) logits. Earlier
// candidates win ties. Nothing when no candidate fits.
std::optional<ScriptTokenMatch> bestTokenMatchingScript(
    std::span<const int> candidateIds, std::span<const float> logits,
    const std::unordered_map<int, std::string>& vocabulary, Script script);

}  // namespace sonaveil
