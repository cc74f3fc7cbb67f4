#pragma once
// Why a dictation could not start or finish; what() is the text shown to the user.
#include <exception>
#include <stdexcept>
#include <string>

namespace parlowen {

class TranscriptionError : public std::runtime_error {
  public:
    enum class Kind {
        transcriptionFailed,
        modelNotLoaded,
        noMicrophonePermission,
        noAudioRecorded,
        noSpeechDetected,
    };

    // Wraps the engine's error; the text carries its localized description.
    static TranscriptionError transcriptionFailed(std::exception_ptr underlying);
    static TranscriptionError modelNotLoaded() { return TranscriptionError(Kind::modelNotLoaded); }
    static TranscriptionError noMicrophonePermission() {
        return TranscriptionError(Kind::noMicrophonePermission);
    }
    static TranscriptionError noAudioRecorded() {
        return TranscriptionError(Kind::noAudioRecorded);
    }
    static TranscriptionError noSpeechDetected() {
        return TranscriptionError(Kind::noSpeechDetected);
    }

    Kind kind() const noexcept { return kind_; }
    // The engine's error for transcriptionFailed; null otherwise.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    std::string localizedDescription() const { return what(); }

    // Makes userFacingErrorMessage give these errors their reasons by case.
    static void registerErrorReasons();

  private:
    explicit TranscriptionError(Kind kind, std::exception_ptr underlying = nullptr);

    Kind kind_;
    std::exception_ptr underlying_;
};

}  // namespace parlowen
