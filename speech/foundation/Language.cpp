/*
 * Maps the fixed set of languages to their codes and scripts through one table indexed by the
 * enum's value. It also strips word-boundary markers from token text. bestTokenMatchingScript uses
 * that stripping to pick the highest-scoring candidate token whose text fits a script. It returns
 * that token's id with its softmax probability over all the candidates.
 */
#include "sonaveil/foundation/Language.hpp"

#include <cmath>
#include <cstdint>

#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {
namespace {

struct LanguageInfo {
    Language language;
    std::string_view code;
    Script script;
};

// infoOf indexes this table by the enum's numeric value, so the row order must follow the Language
// enum; reordering either one breaks every lookup.
constexpr std::array<LanguageInfo, 28> kLanguages = {{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

const LanguageInfo& infoOf(Language language) {
    return kLanguages[static_cast<std::size_t>(language)];
}

}  // namespace

std::string removeWordBoundaryMarkers(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    const std::string_view marker = ASRConstants::wordBoundaryMarker;
    for (std::size_t i = 0; i < piece.size();) {
        // Every occurrence of the marker is dropped, wherever it is in the piece, and all other
        // bytes are copied one by one.
        if (piece.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

const std::array<Language, 28>& allLanguages() {
    static const std::array<Language, 28> all = [] {
        std::array<Language, 28> result{};
        for (std::size_t i = 0; i < kLanguages.size(); ++i) result[i] = kLanguages[i].language;
        return result;
    }();
    return all;
}

std::string_view toRawValue(Language language) { return infoOf(language).code; }

std::optional<Language> languageFromRawValue(std::string_view code) {
    for (const auto& info : kLanguages) {
        // The match is exact and case-sensitive, and the search is linear over the 28 rows: "EN"
        // finds nothing.
        if (info.code == code) return info.language;
    }
    return std::nullopt;
}

Script scriptOf(Language language) { return infoOf(language).script; }

std::optional<ScriptTokenMatch> bestTokenMatchingScript(
    std::span<const int> candidateIds, std::span<const float> logits,
    const std::unordered_map<int, std::string>& vocabulary, Script script) {
    // When the two lengths differ, only the first n pairs count and the extra ids or logits are
    // ignored.
    const std::size_t n = std::min(candidateIds.size(), logits.size());
    if (n == 0) return std::nullopt;

    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < n; ++j) {
        const auto entry = vocabulary.find(candidateIds[j]);
        // Ids with no vocabulary entry are skipped. The strict comparison below keeps the earlier
        // of two candidates with equal logits.
        if (entry == vocabulary.end()) continue;
        if (!textFitsScript(removeWordBoundaryMarkers(entry->second), script)) continue;
        if (!best || logits[j] > logits[*best]) best = j;
    }
    if (!best) return std::nullopt;

    const int id = candidateIds[*best];
    // The softmax runs over all n candidates, not only those in the script, and subtracting the
    // maximum keeps every exponential at most 1. For logits [2, 0] with the pick at index 1, p =
    // e^-2 / (1 + e^-2) ≈ 0.12.
    float maxLogit = logits[0];
    for (std::size_t j = 1; j < n; ++j) maxLogit = std::max(maxLogit, logits[j]);
    // With an infinite maximum the shifted exponentials would be meaningless, so the token is
    // returned with probability 0.
    if (!std::isfinite(maxLogit)) return ScriptTokenMatch{id, 0.0f};
    // A NaN logit makes the total NaN, which the positivity test below turns into 0.
    float total = 0.0f;
    for (std::size_t j = 0; j < n; ++j) total += std::exp(logits[j] - maxLogit);
    if (!(total > 0.0f)) return ScriptTokenMatch{id, 0.0f};
    float p = std::exp(logits[*best] - maxLogit) / total;
    // Clamps rounding that could push the share just above 1.
    p = std::min(p, 1.0f);
    if (std::isnan(p) || p < 0.0f) p = 0.0f;
    return ScriptTokenMatch{id, p};
}

}  // namespace sonaveil
