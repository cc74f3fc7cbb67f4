#pragma once
// Translation sessions handed out for a configuration.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "translation/Configuration.hpp"

namespace platform::translation {

// Either the translated text or the reason there is none.
using TranslationResult = std::variant<std::string, std::exception_ptr>;

class TranslationSession {
  public:
    virtual ~TranslationSession() = default;
    // Translates one text; `done` runs exactly once, on the thread that called translate,
    // possibly before translate returns.
    virtual void translate(std::string text, std::function<void(TranslationResult)> done) = 0;
};

class TranslationService {
  public:
    virtual ~TranslationService() = default;
    // Asked each time a configuration is set or invalidated. `onSession` runs with a session
    // for it on the caller's thread, now or later, or never when none can be had.
    virtual void prepareSession(
        const Configuration& configuration,
        std::function<void(std::shared_ptr<TranslationSession>)> onSession) = 0;
};

}  // namespace platform::translation
