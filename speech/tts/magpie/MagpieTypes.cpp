/*
 * Converts Magpie languages and speakers to and from their raw forms, which are two-letter
 * language codes and integer speaker indices, and gives each speaker a display name.
 */
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

std::string_view toRawValue(MagpieLanguage language) noexcept {
    switch (language) {
        case MagpieLanguage::english: return "en";
        case MagpieLanguage::spanish: return "es";
        case MagpieLanguage::german: return "de";
        case MagpieLanguage::french: return "fr";
        case MagpieLanguage::italian: return "it";
        case MagpieLanguage::vietnamese: return "vi";
        case MagpieLanguage::mandarin: return "zh";
        case MagpieLanguage::hindi: return "hi";
    }
    // Reached only for values outside the listed enumerators, which then read as "en".
    return "en";
}

std::optional<MagpieLanguage> magpieLanguageFromRawValue(std::string_view code) noexcept {
    // An exact, case-sensitive match over allMagpieLanguages, so "EN" gives nullopt.
    for (const MagpieLanguage language : allMagpieLanguages) {
        if (toRawValue(language) == code) return language;
    }
    return std::nullopt;
}

std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(std::int64_t raw) noexcept {
    // Accepts 0 through allMagpieSpeakers.size() minus one, and casts the number directly to the
    // enumerator with that value.
    if (raw < 0 || raw >= static_cast<std::int64_t>(allMagpieSpeakers.size())) return std::nullopt;
    return static_cast<MagpieSpeaker>(raw);
}

std::string_view displayName(MagpieSpeaker speaker) noexcept {
    switch (speaker) {
        case MagpieSpeaker::john: return "John";
        case MagpieSpeaker::sofia: return "Sofia";
        case MagpieSpeaker::aria: return "Aria";
        case MagpieSpeaker::jason: return "Jason";
        case MagpieSpeaker::leo: return "Leo";
    }
    return "";
}

}  // namespace sonaveil
