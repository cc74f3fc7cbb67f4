#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the offline transcriber; what() is the user-readable description.
class ASRError : public std::runtime_error {
  public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string detail);
    static ASRError unsupportedPlatform(std::string detail);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path location, std::exception_ptr underlying);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const noexcept { return kind_; }
    // The detail text of processingFailed and unsupportedPlatform.
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& location() const noexcept { return location_; }
    std::exception_ptr underlying() const noexcept { return underlying_; }

    // The description of an arbitrary error: what() of a standard exception, else a generic text.
    static std::string describe(const std::exception_ptr& error);

  private:
    ASRError(Kind kind, const std::string& description, std::string detail,
             std::filesystem::path location, std::exception_ptr underlying);

    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
    std::exception_ptr underlying_;
};

}  // namespace sonaveil
