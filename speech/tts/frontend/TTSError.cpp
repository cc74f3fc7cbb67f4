/*
 * Builds typed text-to-speech errors. Each factory turns the detail into a readable message for
 * std::runtime_error's what(), and keeps the kind and the raw detail apart, so callers can branch
 * on the kind without parsing the message.
 */
#include "sonaveil/tts/frontend/TTSError.hpp"

#include <utility>

namespace sonaveil {

TTSError::TTSError(Kind kind, const std::string& description, std::string detail)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

TTSError TTSError::downloadFailed(std::string detail) {
    // The message is built before detail is moved into the error, because the move may leave
    // detail empty. For example, downloadFailed("timeout") gives "Download failed: timeout".
    const std::string description = "Download failed: " + detail;
    return TTSError(Kind::downloadFailed, description, std::move(detail));
}

TTSError TTSError::corruptedModel(std::string detail) {
    const std::string description = "Model " + detail + " is corrupted";
    return TTSError(Kind::corruptedModel, description, std::move(detail));
}

TTSError TTSError::modelNotFound(std::string detail) {
    const std::string description = "Model " + detail + " not found";
    return TTSError(Kind::modelNotFound, description, std::move(detail));
}

TTSError TTSError::processingFailed(std::string detail) {
    const std::string description = "Processing failed: " + detail;
    return TTSError(Kind::processingFailed, description, std::move(detail));
}

}  // namespace sonaveil
