/*
 * Names the Pocket TTS language variants, and derives from each name its repository path and layer
 * count; it also names the model files that depend on precision.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"

namespace sonaveil {

// The inverse of rawValue, found by linear scan; an unknown or differently cased name gives
// nullopt.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw) {
    for (const PocketTtsLanguage language : allPocketTtsLanguages) {
        if (rawValue(language) == raw) return language;
    }
    return std::nullopt;
}

std::string_view rawValue(PocketTtsLanguage language) noexcept {
    switch (language) {
        case PocketTtsLanguage::english: return "english";
        case PocketTtsLanguage::french24L: return "french_24l";
        case PocketTtsLanguage::german: return "german";
        case PocketTtsLanguage::german24L: return "german_24l";
        case PocketTtsLanguage::italian: return "italian";
        case PocketTtsLanguage::italian24L: return "italian_24l";
        case PocketTtsLanguage::portuguese: return "portuguese";
        case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
        case PocketTtsLanguage::spanish: return "spanish";
        case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    return "english";
}

// For example, german24L gives "v2/german_24l".
std::string repositorySubdirectory(PocketTtsLanguage language) {
    return "v2/" + std::string(rawValue(language));
}

// The layer count comes from the name alone: a "_24l" suffix means 24, and every other language
// gets 6.
std::int64_t layerCount(PocketTtsLanguage language) noexcept {
    return rawValue(language).ends_with("_24l") ? 24 : 6;
}

// Any precision other than fp16 is named int8.
std::string_view precisionName(PocketTtsPrecision precision) noexcept {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// fp16 selects flowlm_step.mlmodelc, and every other precision selects the v2 file.
std::string_view flowLmModelFileName(PocketTtsPrecision precision) noexcept {
    return precision == PocketTtsPrecision::fp16 ? "flowlm_step.mlmodelc"
                                                  : "flowlm_stepv2.mlmodelc";
}

}  // namespace sonaveil
