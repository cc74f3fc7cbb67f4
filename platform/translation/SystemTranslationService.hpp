#pragma once
// The system's translator. The distribution packages no on-device sentence translator, so
// sessions are handed out at once and each of their requests fails at once, naming the
// language pair that is missing.
#include "translation/TranslationService.hpp"

namespace platform::translation {

class SystemTranslationService final : public TranslationService {
  public:
    void prepareSession(
        const Configuration& configuration,
        std::function<void(std::shared_ptr<TranslationSession>)> onSession) override;
};

}  // namespace platform::translation
