/*
 * Builds AudioConverterError values, one factory per Kind, each with a fixed English description
 * that becomes what() through std::runtime_error. The converter's own message is kept as
 * underlying_, and a platform copy status as status_, for callers that need more than the text.
 */
#include "sonaveil/foundation/AudioConverterError.hpp"

namespace sonaveil {

AudioConverterError::AudioConverterError(Kind kind, const std::string& description,
                                         std::optional<std::string> underlying, std::int32_t status)
    : std::runtime_error(description),
      kind_(kind),
      underlying_(std::move(underlying)),
      status_(status) {}

// Without an underlying message the text reads "Unknown error", while underlying_ stays empty.
AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    const std::string detail = underlying ? *underlying : "Unknown error";
    return {Kind::conversionFailed, "Audio conversion failed: " + detail, std::move(underlying)};
}

// The status appears in the text and is also stored in status_.
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return {Kind::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
            std::nullopt, status};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing,
            "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat,
            "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace sonaveil
