/*
 * Builds the VAD error values; each factory sets a kind and a message. Only modelProcessingFailed
 * keeps a detail, which is also appended to its message.
 */
#include "sonaveil/streaming/vad/VadError.hpp"

#include <utility>

namespace sonaveil {

VadError::VadError(Kind kind, const std::string& description, std::string detail)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

VadError VadError::modelProcessingFailed(std::string detail) {
    const std::string description = "Model processing failed: " + detail;
    return VadError(Kind::modelProcessingFailed, description, std::move(detail));
}

VadError VadError::notInitialized() {
    return VadError(Kind::notInitialized, "VAD system not initialized", {});
}

VadError VadError::modelLoadingFailed() {
    return VadError(Kind::modelLoadingFailed, "Failed to load VAD model", {});
}

}  // namespace sonaveil
