#pragma once
// A model folder that is missing or not usable, with the file it concerns. The codes are the
// ones callers know from the platform's file errors.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaveil {

class FileError : public std::runtime_error {
  public:
    enum class Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };

    FileError(Code code, std::filesystem::path filePath, const std::string& description)
        : std::runtime_error(description), code_(code), filePath_(std::move(filePath)) {}

    Code code() const noexcept { return code_; }
    const std::filesystem::path& filePath() const noexcept { return filePath_; }

  private:
    Code code_;
    std::filesystem::path filePath_;
};

}  // namespace sonaveil
