#pragma once
// Failures of the translation service.
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::translation {

class TranslationError : public std::runtime_error {
  public:
    enum class Kind {
        // No translator for this pair of languages is installed.
        unsupportedLanguagePairing,
    };

    static TranslationError unsupportedLanguagePairing(const std::optional<std::string>& source,
                                                       const std::optional<std::string>& target);

    Kind kind() const { return kind_; }

  private:
    TranslationError(Kind kind, const std::string& message);
    Kind kind_;
};

// "German (de)" for the languages the application translates between, else the code
// itself; "an unspecified language" for none.
std::string languageDisplayName(const std::optional<std::string>& code);

}  // namespace platform::translation
