#pragma once

#include <stdexcept>
#include <string>

namespace platform::audiofile {

// Failure to open, read or write an audio file; what() is a readable description.
class AudioFileError : public std::runtime_error {
  public:
    explicit AudioFileError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace platform::audiofile
