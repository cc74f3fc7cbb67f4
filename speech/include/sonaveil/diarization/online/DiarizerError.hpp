#pragma once
// The online diarizer's error; the buffer helpers of the foundation raise two of its cases.
#include <stdexcept>
#include <string>

namespace sonaveil {

class DiarizerError : public std::runtime_error {
  public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(const std::string& message) {
        return {Kind::processingFailed, message};
    }
    static DiarizerError notInitialized() { return {Kind::notInitialized, {}}; }
    static DiarizerError modelDownloadFailed() { return {Kind::modelDownloadFailed, {}}; }
    static DiarizerError modelCompilationFailed() { return {Kind::modelCompilationFailed, {}}; }
    static DiarizerError embeddingExtractionFailed() {
        return {Kind::embeddingExtractionFailed, {}};
    }
    static DiarizerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }
    static DiarizerError memoryAllocationFailed() { return {Kind::memoryAllocationFailed, {}}; }
    static DiarizerError invalidArrayBounds() { return {Kind::invalidArrayBounds, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload of processingFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }
    // The user-readable text (also what() returns).
    std::string errorDescription() const { return what(); }

    static std::string description(Kind kind, const std::string& message);

  private:
    DiarizerError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

}  // namespace sonaveil
