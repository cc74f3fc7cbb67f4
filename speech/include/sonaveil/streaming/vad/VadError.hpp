#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the voice-activity detector; what() is the user-readable description.
class VadError : public std::runtime_error {
  public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string detail);
    static VadError notInitialized();
    static VadError modelLoadingFailed();

    Kind kind() const noexcept { return kind_; }
    // The text carried by modelProcessingFailed.
    const std::string& detail() const noexcept { return detail_; }

  private:
    VadError(Kind kind, const std::string& description, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace sonaveil
