/*
 * Builds the error type's five kinds through named factories, each pairing a kind with a fixed
 * message prefix. The constructor gives the base runtime_error the prefixed message for what(),
 * and keeps the bare text and the kind so callers can inspect them.
 */
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"

#include <utility>

namespace sonaveil {

CohereAsrError::CohereAsrError(Kind kind, const char* prefix, std::string text)
    : std::runtime_error(prefix + text), kind_(kind), text_(std::move(text)) {}

CohereAsrError CohereAsrError::modelNotFound(std::string text) {
    return {Kind::modelNotFound, "Model not found: ", std::move(text)};
}

CohereAsrError CohereAsrError::encodingFailed(std::string text) {
    return {Kind::encodingFailed, "Encoding failed: ", std::move(text)};
}

CohereAsrError CohereAsrError::decodingFailed(std::string text) {
    return {Kind::decodingFailed, "Decoding failed: ", std::move(text)};
}

CohereAsrError CohereAsrError::invalidInput(std::string text) {
    return {Kind::invalidInput, "Invalid input: ", std::move(text)};
}

CohereAsrError CohereAsrError::generationFailed(std::string text) {
    return {Kind::generationFailed, "Generation failed: ", std::move(text)};
}

}  // namespace sonaveil
