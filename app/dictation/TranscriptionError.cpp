/*
 * Gives TranscriptionError its user-readable what() text for each kind. It also registers, once
 * per process, the reasons that userFacingErrorMessage uses for these errors.
 */
#include "dictation/TranscriptionError.hpp"

#include <mutex>

#include "common/ErrorDescription.hpp"
#include "common/ErrorMessages.hpp"

namespace parlowen {

namespace {

// Only transcriptionFailed includes the underlying error's description; every other kind has fixed
// text.
std::string text(TranscriptionError::Kind kind, const std::exception_ptr& underlying) {
    using Kind = TranscriptionError::Kind;
    switch (kind) {
        case Kind::transcriptionFailed:
            return "Transcription failed: " + localizedErrorDescription(underlying);
        case Kind::modelNotLoaded:
            return "Please load a model first";
        case Kind::noMicrophonePermission:
            return "Microphone permission required";
        case Kind::noAudioRecorded:
            return "No audio was recorded. Please hold the hotkey longer.";
        case Kind::noSpeechDetected:
            return "No speech was detected in the recording.";
    }
    // Reached only for a value outside the enumerators.
    return "Transcription failed";
}

}  // namespace

TranscriptionError::TranscriptionError(Kind kind, std::exception_ptr underlying)
    : std::runtime_error(text(kind, underlying)), kind_(kind), underlying_(std::move(underlying)) {}

TranscriptionError TranscriptionError::transcriptionFailed(std::exception_ptr underlying) {
    return TranscriptionError(Kind::transcriptionFailed, std::move(underlying));
}

void TranscriptionError::registerErrorReasons() {
    // call_once makes repeated calls harmless, even from several threads. Every
    // TranscriptionService constructor calls this, yet the reason is registered only once.
    static std::once_flag once;
    std::call_once(once, [] {
        registerErrorReason<TranscriptionError>([](const TranscriptionError& e) -> std::string {
            switch (e.kind()) {
                case Kind::transcriptionFailed:
                    // The engine's error says what went wrong.
                    return userFacingErrorMessage(e.underlying(), "");
                // The fixed reasons start with ": ". transcriptionFailed instead gives whatever
                // userFacingErrorMessage makes of the engine's own error.
                case Kind::modelNotLoaded:
                    return ": No model loaded";
                case Kind::noMicrophonePermission:
                    return ": Permission denied";
                case Kind::noAudioRecorded:
                // These two reuse the full what() text as their reason.
                case Kind::noSpeechDetected:
                    return ": " + std::string(e.what());
            }
            return ": " + std::string(e.what());
        });
    });
}

}  // namespace parlowen
