#pragma once
// Errors of the Kokoro synthesis engine; what() is the user-readable description.
#include <stdexcept>
#include <string>

namespace sonaveil {

class RavareDerIduzi : public std::runtime_error {
  public:
    enum class Kind { inputProcessingFailed };

    // Text the engine cannot turn into phonemes, or a user lexicon it cannot use.
    static RavareDerIduzi inputProcessingFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

  private:
    RavareDerIduzi(Kind kind, const std::string& description, std::string message);

    Kind kind_;
    std::string message_;
};

}  // namespace sonaveil
