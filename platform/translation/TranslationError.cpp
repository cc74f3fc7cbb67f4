/*
 * Builds the error for a language pair that has no translator, with a message naming both
 * languages in readable form.
 */
#include "translation/TranslationError.hpp"

namespace platform::translation {

TranslationError::TranslationError(Kind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

TranslationError TranslationError::unsupportedLanguagePairing(
    const std::optional<std::string>& source, const std::optional<std::string>& target) {
    // With source "de" and no target, the message reads "No on-device translator from German (de)
    // to an unspecified language is installed on this system".
    return TranslationError(Kind::unsupportedLanguagePairing,
                            "No on-device translator from " + languageDisplayName(source) + " to " +
                                languageDisplayName(target) + " is installed on this system");
}

std::string languageDisplayName(const std::optional<std::string>& code) {
    // An empty code reads the same as an absent one.
    if (!code || code->empty()) return "an unspecified language";
    if (*code == "de") return "German (de)";
    if (*code == "en") return "English (en)";
    return *code;
}

}  // namespace platform::translation
