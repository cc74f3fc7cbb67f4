/*
 * The Cohere recogniser's exception type: one static factory per Kind, so every error carries its
 * case and callers can branch on kind() instead of parsing what().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the Cohere recogniser; what() is the case's prefix followed by its text.
class CohereAsrError : public std::runtime_error {
  public:
    enum class Kind {
        modelNotFound,
        encodingFailed,
        decodingFailed,
        invalidInput,
        generationFailed
    };

    static CohereAsrError modelNotFound(std::string text);
    static CohereAsrError encodingFailed(std::string text);
    static CohereAsrError decodingFailed(std::string text);
    static CohereAsrError invalidInput(std::string text);
    static CohereAsrError generationFailed(std::string text);

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

  private:
    // Private, so new errors come only from the static factories above, each of which supplies the
    // prefix for its case.
    CohereAsrError(Kind kind, const char* prefix, std::string text);

    Kind kind_;
    std::string text_;
};

}  // namespace sonaveil
