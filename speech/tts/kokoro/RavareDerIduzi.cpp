#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

#include <utility>

namespace sonaveil {

RavareDerIduzi::RavareDerIduzi(Kind kind, const std::string& description, std::string message)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

RavareDerIduzi RavareDerIduzi::inputProcessingFailed(std::string message) {
    const std::string description = "DedaduRav input processing failed: " + message;
    return RavareDerIduzi(Kind::inputProcessingFailed, description, std::move(message));
}

}  // namespace sonaveil
