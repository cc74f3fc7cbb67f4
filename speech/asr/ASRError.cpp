/*
 * Builds typed recognition errors. Each factory composes the std::runtime_error message and stores
 * a kind plus an optional detail, file path and underlying exception. describe turns any stored
 * exception into text for those messages.
 */
#include "sonaveil/asr/ASRError.hpp"

#include <utility>

namespace sonaveil {

ASRError::ASRError(Kind kind, const std::string& description, std::string detail,
                   std::filesystem::path location, std::exception_ptr underlying)
    : std::runtime_error(description),
      kind_(kind),
      detail_(std::move(detail)),
      location_(std::move(location)),
      underlying_(std::move(underlying)) {}

// Rethrowing is the only way to look inside an exception_ptr. A std::exception gives what();
// anything else, such as a thrown int, gives "Unknown error", as does a null pointer.
std::string ASRError::describe(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

ASRError ASRError::processingFailed(std::string detail) {
    // The detail appears twice: prefixed in the message and bare in the detail field, so "timeout"
    // reads "ASR processing failed: timeout".
    const std::string description = "ASR processing failed: " + detail;
    return ASRError(Kind::processingFailed, description, std::move(detail), {}, nullptr);
}

ASRError ASRError::unsupportedPlatform(std::string detail) {
    // Here the message is the detail itself, with no prefix.
    const std::string description = detail;
    return ASRError(Kind::unsupportedPlatform, description, std::move(detail), {}, nullptr);
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    // Described before the pointer is moved into the error.
    const std::string description = "Streaming audio conversion failed: " + describe(underlying);
    return ASRError(Kind::streamingConversionFailed, description, {}, {}, std::move(underlying));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path location, std::exception_ptr underlying) {
    // Built before the call because argument evaluation order is unspecified, and location is
    // moved inside it. For example, /tmp/a.wav with a runtime_error("denied") reads "Failed to
    // access audio file at /tmp/a.wav: denied".
    const std::string description =
        "Failed to access audio file at " + location.string() + ": " + describe(underlying);
    return ASRError(Kind::fileAccessFailed, description, {}, std::move(location),
                    std::move(underlying));
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.",
                    {}, {}, nullptr);
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData,
                    "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", {}, {},
                    nullptr);
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.", {}, {},
                    nullptr);
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed,
                    "CoreML model compilation failed after recovery attempts.", {}, {}, nullptr);
}

}  // namespace sonaveil
