/*
 * Defines the error type thrown across the Sortformer diarizer. Each Kind gets a fixed prefix, and
 * the constructor hands the prefixed text to std::runtime_error, so what() reads as a full
 * sentence while the kind and the bare message stay stored apart. One static factory exists per
 * kind, and the two kinds that carry no detail take no message.
 */
#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {

// The base class is built before kind_ and message_, so description works from the arguments, and
// message is read there before it is moved into message_.
SortformerError::SortformerError(Kind kind, std::string message)
    : std::runtime_error(description(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string SortformerError::description(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::modelLoadFailed:
            return "Failed to load Sortformer model: " + message;
        case Kind::preprocessorFailed:
            return "Preprocessor failed: " + message;
        case Kind::inferenceFailed:
            return "Inference failed: " + message;
        case Kind::invalidState:
            return "Invalid state: " + message;
        case Kind::configurationError:
            return "Configuration error: " + message;
        case Kind::insufficientChunkLength:
            return "Insufficient chunk length: " + message;
        case Kind::insufficientPredsLength:
            return "Insufficient preds length: " + message;
        case Kind::notInitialized:
            // These two kinds ignore any message, so their what() text is always the same.
            return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided.";
    }
    // Reached only for a Kind value outside the listed enumerators, such as one cast from an
    // integer; what() is then empty.
    return {};
}

SortformerError SortformerError::modelLoadFailed(const std::string& message) {
    return {Kind::modelLoadFailed, message};
}
SortformerError SortformerError::preprocessorFailed(const std::string& message) {
    return {Kind::preprocessorFailed, message};
}
SortformerError SortformerError::inferenceFailed(const std::string& message) {
    return {Kind::inferenceFailed, message};
}
SortformerError SortformerError::invalidState(const std::string& message) {
    return {Kind::invalidState, message};
}
SortformerError SortformerError::configurationError(const std::string& message) {
    return {Kind::configurationError, message};
}
SortformerError SortformerError::insufficientChunkLength(const std::string& message) {
    return {Kind::insufficientChunkLength, message};
}
SortformerError SortformerError::insufficientPredsLength(const std::string& message) {
    return {Kind::insufficientPredsLength, message};
}
SortformerError SortformerError::notInitialized() { return {Kind::notInitialized, {}}; }
SortformerError SortformerError::invalidAudioData() { return {Kind::invalidAudioData, {}}; }

}  // namespace sonaveil
