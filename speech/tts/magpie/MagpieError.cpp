#include "sonaveil/tts/magpie/MagpieError.hpp"

#include <utility>

namespace sonaveil {

MagpieError::MagpieError(Kind kind, const std::string& description, std::string name,
                         std::string reason)
    : std::runtime_error(description),
      kind_(kind),
      name_(std::move(name)),
      reason_(std::move(reason)) {}

MagpieError MagpieError::invalidNpyFile(std::string name, std::string reason) {
    const std::string description = "Invalid .npy file at " + name + ": " + reason;
    return MagpieError(Kind::invalidNpyFile, description, std::move(name), std::move(reason));
}

}  // namespace sonaveil
