/*
 * Gives every configuration a session whose translate calls each fail with an unsupported-pairing
 * error naming that configuration's languages.
 */
#include "translation/SystemTranslationService.hpp"

#include "translation/TranslationError.hpp"

namespace platform::translation {
namespace {

class MissingPairSession final : public TranslationSession {
  public:
    explicit MissingPairSession(Configuration configuration)
        : configuration_(std::move(configuration)) {}

    // The text is ignored, and done runs before translate returns, with the error wrapped in an
    // exception_ptr.
    void translate(std::string, std::function<void(TranslationResult)> done) override {
        done(std::make_exception_ptr(TranslationError::unsupportedLanguagePairing(
            configuration_.source(), configuration_.target())));
    }

  private:
    Configuration configuration_;
};

}  // namespace

void SystemTranslationService::prepareSession(
    const Configuration& configuration,
    std::function<void(std::shared_ptr<TranslationSession>)> onSession) {
    // The session is handed over at once on the caller's thread and keeps its own copy of the
    // configuration.
    onSession(std::make_shared<MissingPairSession>(configuration));
}

}  // namespace platform::translation
