/*
 * Builds the ml layer's error from a kind and a message, and turns each kind into the name it is
 * spelled with, so messages and logs can print a kind.
 */
#include "ml/MLError.hpp"

namespace platform::ml {

MLError::MLError(Kind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

std::string_view MLError::kindName(Kind kind) noexcept {
    switch (kind) {
        case Kind::fileMissingOrCorrupt:
            return "fileMissingOrCorrupt";
        case Kind::unsupportedOperation:
            return "unsupportedOperation";
        case Kind::unsupportedFormat:
            return "unsupportedFormat";
        case Kind::compilationFailed:
            return "compilationFailed";
        case Kind::invalidInput:
            return "invalidInput";
        case Kind::missingFeature:
            return "missingFeature";
        case Kind::shapeMismatch:
            return "shapeMismatch";
        case Kind::unsupportedDataType:
            return "unsupportedDataType";
        case Kind::indexOutOfRange:
            return "indexOutOfRange";
        case Kind::allocationFailed:
            return "allocationFailed";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw integer.
    return "unknown";
}

}  // namespace platform::ml
