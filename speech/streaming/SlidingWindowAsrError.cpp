/*
 * Factory functions each pair one Kind with a readable message. The three that wrap a caught
 * exception append its what() text after a fixed prefix, and the stream-exists message names the
 * audio source through caseName(). The manager's recovery chooses its action by the Kind and only
 * logs the message.
 */
#include "sonaveil/streaming/SlidingWindowAsrError.hpp"

namespace sonaveil {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists,
            "A stream already exists for source: " + std::string(caseName(source))};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(
    const std::exception& error) {
    return {Kind::audioBufferProcessingFailed,
            std::string("Audio buffer processing failed: ") + error.what()};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::exception& error) {
    return {Kind::audioConversionFailed, std::string("Audio conversion failed: ") + error.what()};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::exception& error) {
    return {Kind::modelProcessingFailed, std::string("Model processing failed: ") + error.what()};
}

// The reason follows the prefix, for example "Invalid configuration: chunkSeconds must cover at
// least one sample".
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& reason) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + reason};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace sonaveil
