#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// Failure to make a sample source; what() is "Processing failed: " + message().
class AudioSourceError : public std::runtime_error {
  public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(const std::string& message) {
        return AudioSourceError(message);
    }

    Kind kind() const { return Kind::processingFailed; }
    const std::string& message() const { return message_; }

  private:
    explicit AudioSourceError(const std::string& message)
        : std::runtime_error("Processing failed: " + message), message_(message) {}

    std::string message_;
};

}  // namespace sonaveil
