/*
 * The Qwen3 recogniser's exception type: one static factory per Kind, so callers can branch on
 * kind() rather than on the text of what().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the Qwen3 recogniser; what() is the case's description.
class Qwen3AsrError : public std::runtime_error {
  public:
    enum class Kind {
        modelNotFound,
        encoderFailed,
        decoderFailed,
        generationFailed,
        invalidVocabulary
    };

    static Qwen3AsrError modelNotFound(const std::string& text);
    static Qwen3AsrError encoderFailed(const std::string& text);
    static Qwen3AsrError decoderFailed(const std::string& text);
    static Qwen3AsrError generationFailed(const std::string& text);
    // The one factory that takes no caller text.
    static Qwen3AsrError invalidVocabulary();

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

  private:
    // Private, so new errors come only from the static factories above; the caller's text is kept
    // apart from the description so text() can return it.
    Qwen3AsrError(Kind kind, const std::string& description, std::string text);

    Kind kind_;
    std::string text_;
};

}  // namespace sonaveil
