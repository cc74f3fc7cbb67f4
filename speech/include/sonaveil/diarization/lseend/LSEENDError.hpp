#pragma once
// The error of the LS-EEND diarizer family. The cases carrying a text give it as what().
#include <stdexcept>
#include <string>

namespace sonaveil {

class LSEENDError : public std::runtime_error {
  public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(const std::string& message) {
        return {Kind::initializationFailed, message};
    }
    static LSEENDError inferenceFailed(const std::string& message) {
        return {Kind::inferenceFailed, message};
    }
    static LSEENDError invalidInputSize(const std::string& message) {
        return {Kind::invalidInputSize, message};
    }
    static LSEENDError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The case's payload; empty for notInitialized.
    const std::string& message() const noexcept { return message_; }

  private:
    LSEENDError(Kind kind, std::string message)
        : std::runtime_error(message.empty() ? "LSEENDError.notInitialized" : message),
          kind_(kind),
          message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace sonaveil
