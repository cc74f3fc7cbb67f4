#pragma once
// The core library's one error type, and the internal failure that is not one of its cases.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvale::core {

class CoreError : public std::runtime_error {
  public:
    enum class Kind {
        ModelNotLoaded,
        ModelLoadFailed,
        AudioFileError,
        InvalidAudio,
        TranscriptionFailed,
        DownloadFailed,
        ModelNotFound,
        ExtractionFailed,
        InvalidConfig,
        DatabaseError,
        IoError,
        Cancelled,
        InvalidArgument,
        InternalError,
        NetworkError,
    };

    CoreError(Kind kind, std::string message);

    Kind kind() const noexcept { return kind_; }
    // The message as the raising code wrote it, without the display prefix.
    const std::string& message() const noexcept { return message_; }

    // Display form: prefix + message, every byte of it. what() gives the same text, but a C
    // string ends at the message's first NUL.
    std::string display() const;
    // "ModelNotLoaded(message: \"...\")", the form written into log lines.
    std::string description() const;
    // "QuorvaleCore.CoreError." + description(), the user-facing form.
    std::string localizedDescription() const;

    static std::string_view caseName(Kind kind) noexcept;
    static std::string_view displayPrefix(Kind kind) noexcept;

    // Convenience constructors, one per case.
    static CoreError modelNotLoaded(std::string m) { return {Kind::ModelNotLoaded, std::move(m)}; }
    static CoreError modelLoadFailed(std::string m) {
        return {Kind::ModelLoadFailed, std::move(m)};
    }
    static CoreError audioFileError(std::string m) { return {Kind::AudioFileError, std::move(m)}; }
    static CoreError invalidAudio(std::string m) { return {Kind::InvalidAudio, std::move(m)}; }
    static CoreError transcriptionFailed(std::string m) {
        return {Kind::TranscriptionFailed, std::move(m)};
    }
    static CoreError downloadFailed(std::string m) { return {Kind::DownloadFailed, std::move(m)}; }
    static CoreError modelNotFound(std::string m) { return {Kind::ModelNotFound, std::move(m)}; }
    static CoreError extractionFailed(std::string m) {
        return {Kind::ExtractionFailed, std::move(m)};
    }
    static CoreError invalidConfig(std::string m) { return {Kind::InvalidConfig, std::move(m)}; }
    static CoreError databaseError(std::string m) { return {Kind::DatabaseError, std::move(m)}; }
    static CoreError ioError(std::string m) { return {Kind::IoError, std::move(m)}; }
    static CoreError cancelled(std::string m) { return {Kind::Cancelled, std::move(m)}; }
    static CoreError invalidArgument(std::string m) {
        return {Kind::InvalidArgument, std::move(m)};
    }
    static CoreError internalError(std::string m) { return {Kind::InternalError, std::move(m)}; }
    static CoreError networkError(std::string m) { return {Kind::NetworkError, std::move(m)}; }

  private:
    Kind kind_;
    std::string message_;
};

// A fault in the core or a malformed argument: distinct from every CoreError case.
class InternalFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvale::core
