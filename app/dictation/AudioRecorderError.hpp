#pragma once
// Conversion failures of the recorder's sample-rate conversion.
#include <stdexcept>
#include <string>
#include <string_view>

namespace parlowen {

class AudioRecorderError : public std::runtime_error {
  public:
    enum class Kind { bufferCreationFailed, conversionFailed };

    explicit AudioRecorderError(Kind kind) : std::runtime_error(text(kind)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    // The case name, as written into log lines.
    std::string description() const {
        return kind_ == Kind::bufferCreationFailed ? "bufferCreationFailed" : "conversionFailed";
    }

  private:
    static std::string text(Kind kind) {
        return kind == Kind::bufferCreationFailed ? "Failed to create audio buffer"
                                                  : "Audio format conversion produced no output";
    }
    Kind kind_;
};

}  // namespace parlowen
