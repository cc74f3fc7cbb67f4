/*
 * Builds the typed errors: each factory pairs a Kind with a what() message that prefixes the
 * caller's text by the failure's category, and keeps the bare text separately. invalidVocabulary
 * carries no text.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"

namespace sonaveil {

Qwen3AsrError::Qwen3AsrError(Kind kind, const std::string& description, std::string text)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

Qwen3AsrError Qwen3AsrError::modelNotFound(const std::string& text) {
    return {Kind::modelNotFound, "Qwen3-ASR model not found: " + text, text};
}
Qwen3AsrError Qwen3AsrError::encoderFailed(const std::string& text) {
    return {Kind::encoderFailed, "Audio encoder failed: " + text, text};
}
Qwen3AsrError Qwen3AsrError::decoderFailed(const std::string& text) {
    return {Kind::decoderFailed, "Decoder failed: " + text, text};
}
Qwen3AsrError Qwen3AsrError::generationFailed(const std::string& text) {
    return {Kind::generationFailed, "Generation failed: " + text, text};
}
Qwen3AsrError Qwen3AsrError::invalidVocabulary() {
    return {Kind::invalidVocabulary, "Invalid vocabulary file", {}};
}

}  // namespace sonaveil
