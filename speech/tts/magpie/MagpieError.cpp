/*
 * Builds MagpieError exceptions through named factories, one per failure Kind. Each factory
 * composes the readable what() text and also keeps the structured parts (a name, a reason, or a
 * value and limit). Callers can then inspect a failure without parsing its message.
 */
#include "sonaveil/tts/magpie/MagpieError.hpp"

#include <utility>

#include "sonaveil/tts/magpie/MagpieConstants.hpp"

namespace sonaveil {

// description is passed to std::runtime_error and becomes what(); name and reason are taken by
// value and moved in.
MagpieError::MagpieError(Kind kind, const std::string& description, std::string name,
                         std::string reason, std::int64_t value, std::int64_t limit)
    : std::runtime_error(description),
      kind_(kind),
      name_(std::move(name)),
      reason_(std::move(reason)),
      value_(value),
      limit_(limit) {}

MagpieError MagpieError::modelFileNotFound(std::string path) {
    // The description is built before path is moved into the error, because the move can leave
    // path empty.
    const std::string description = "Magpie model file not found: " + path;
    return MagpieError(Kind::modelFileNotFound, description, std::move(path));
}

MagpieError MagpieError::corruptedModel(std::string model, std::string cause) {
    const std::string description =
        "Magpie model appears corrupted: " + model + " (" + cause + ")";
    // model is stored as the name and cause as the reason.
    return MagpieError(Kind::corruptedModel, description, std::move(model), std::move(cause));
}

MagpieError MagpieError::downloadFailed(std::string text) {
    const std::string description = "Magpie download failed: " + text;
    return MagpieError(Kind::downloadFailed, description, std::move(text));
}

MagpieError MagpieError::invalidConstants(std::string text) {
    const std::string description = "Magpie constants invalid: " + text;
    return MagpieError(Kind::invalidConstants, description, std::move(text));
}

MagpieError MagpieError::unsupportedLanguage(std::string code) {
    const std::string description = "Magpie does not support language code: " + code;
    return MagpieError(Kind::unsupportedLanguage, description, std::move(code));
}

MagpieError MagpieError::tokenizerDataMissing(std::string language, std::string detail) {
    const std::string description = "Tokenizer data missing for " + language + ": " + detail;
    return MagpieError(Kind::tokenizerDataMissing, description, std::move(language),
                       std::move(detail));
}

// This error carries no name or reason. The counts travel as value and limit, e.g. 600 tokens
// against a limit of 512 gives value 600 and limit 512.
MagpieError MagpieError::textTooLong(std::int64_t tokens, std::int64_t limit) {
    const std::string description = "Text produced " + std::to_string(tokens) +
                                    " tokens; Magpie accepts at most " + std::to_string(limit) +
                                    ".";
    return MagpieError(Kind::textTooLong, description, {}, {}, tokens, limit);
}

MagpieError MagpieError::invalidNpyFile(std::string name, std::string reason) {
    const std::string description = "Invalid .npy file at " + name + ": " + reason;
    return MagpieError(Kind::invalidNpyFile, description, std::move(name), std::move(reason));
}

MagpieError MagpieError::inferenceFailed(std::string stage, std::string message) {
    const std::string description = "Magpie " + stage + " inference failed: " + message;
    return MagpieError(Kind::inferenceFailed, description, std::move(stage), std::move(message));
}

MagpieError MagpieError::invalidSpeakerIndex(std::int64_t index) {
    // The bound is the engine's speaker count, whatever index was asked for.
    const std::string description = "Invalid Magpie speaker index " + std::to_string(index) +
                                    " (valid range: 0..<" +
                                    std::to_string(MagpieConstants::numSpeakers) + ").";
    return MagpieError(Kind::invalidSpeakerIndex, description, {}, {}, index);
}

// Only the kind and a fixed message are set; the other fields take the constructor's defaults.
MagpieError MagpieError::notInitialized() {
    return MagpieError(Kind::notInitialized,
                       "Magpie TTS manager has not been initialized. Call initialize() first.");
}

}  // namespace sonaveil
