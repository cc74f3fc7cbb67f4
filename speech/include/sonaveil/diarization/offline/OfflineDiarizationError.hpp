/*
 * Errors are created only through the static factories, because the constructor is private. Each
 * factory fixes one Kind and passes its detail along, and kind() and detail() read both back.
 */
#pragma once
// The one error of the offline diarizer; what() is the user-readable text.
#include <stdexcept>
#include <string>

namespace sonaveil {

class OfflineDiarizationError : public std::runtime_error {
  public:
    // Each kind has one factory below of the same name; noSpeechDetected is the one that takes no
    // detail argument.
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(const std::string& detail) {
        return {Kind::modelNotLoaded, detail};
    }
    static OfflineDiarizationError invalidConfiguration(const std::string& detail) {
        return {Kind::invalidConfiguration, detail};
    }
    static OfflineDiarizationError invalidBatchSize(const std::string& detail) {
        return {Kind::invalidBatchSize, detail};
    }
    static OfflineDiarizationError processingFailed(const std::string& detail) {
        return {Kind::processingFailed, detail};
    }
    static OfflineDiarizationError exportFailed(const std::string& detail) {
        return {Kind::exportFailed, detail};
    }
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The detail text; empty for noSpeechDetected.
    const std::string& detail() const noexcept { return detail_; }
    // Returns what() copied into a std::string.
    std::string errorDescription() const { return what(); }

    static std::string description(Kind kind, const std::string& detail);

  private:
    // Private, so the braced returns in the factories are the only way to create a new error and
    // outside code cannot pair a kind with an arbitrary detail.
    OfflineDiarizationError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace sonaveil
