/*
 * Builds diarizer exceptions whose what() text is chosen by error kind, while the kind and the
 * caller's message stay readable on their own.
 */
#include "sonaveil/diarization/online/DiarizerError.hpp"

namespace sonaveil {

// The base class is built first, so description() reads the caller's message before it is moved
// into message_.
DiarizerError::DiarizerError(Kind kind, std::string message)
    : std::runtime_error(description(kind, message)), kind_(kind), message_(std::move(message)) {}

// Only processingFailed puts the message into the text; every other kind ignores it. The return
// after the switch covers a kind value outside the listed enumerators.
std::string DiarizerError::description(Kind kind, const std::string& message) {
    switch (kind) {
        case Kind::processingFailed:
            return "Processing failed: " + message;
        case Kind::notInitialized:
            return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed:
            return "Failed to download required models.";
        case Kind::modelCompilationFailed:
            return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed:
            return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed:
            return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds:
            return "Array bounds exceeded for zero-copy view.";
    }
    return "Processing failed: " + message;
}

}  // namespace sonaveil
