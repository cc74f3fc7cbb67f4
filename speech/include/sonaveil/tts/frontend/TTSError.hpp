/*
 * A synthesis error of one of four kinds, made only through its static factories since the
 * constructor is private; what() carries the description while detail() keeps the text the factory
 * was given.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// The generic synthesis error; what() is the user-readable description.
class TTSError : public std::runtime_error {
  public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string detail);
    static TTSError corruptedModel(std::string detail);
    static TTSError modelNotFound(std::string detail);
    static TTSError processingFailed(std::string detail);

    // Lets callers branch on the cause without reading what().
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

  private:
    TTSError(Kind kind, const std::string& description, std::string detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace sonaveil
