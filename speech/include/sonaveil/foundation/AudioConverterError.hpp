/*
 * The exception thrown for AudioConverter failures. Each named factory pairs a kind with its
 * description for what(); conversionFailed may also carry an underlying message and
 * sampleBufferCopyFailed a numeric status.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sonaveil {

// Failures of AudioConverter; what() is the user-readable description.
class AudioConverterError : public std::runtime_error {
  public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // underlying: the description of the error that made the conversion fail, if any.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    // Keeps the given status so callers can read it back through status().
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }
    // Empty unless conversionFailed supplied a message; status() likewise stays zero except for
    // sampleBufferCopyFailed, by the constructor's defaults.
    const std::optional<std::string>& underlyingError() const { return underlying_; }
    std::int32_t status() const { return status_; }

  private:
    // Private, so every error is built through a factory and each kind always comes with its
    // matching description.
    AudioConverterError(Kind kind, const std::string& description,
                        std::optional<std::string> underlying = std::nullopt,
                        std::int32_t status = 0);

    Kind kind_;
    std::optional<std::string> underlying_;
    std::int32_t status_;
};

}  // namespace sonaveil
