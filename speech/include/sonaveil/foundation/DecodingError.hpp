#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// A serialised record could not be read: malformed text, a missing key or a value of the wrong
// type. The text names the key.
class DecodingError : public std::runtime_error {
  public:
    explicit DecodingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sonaveil
