#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the Parakeet model set; what() is the user-readable description.
class AsrModelsError : public std::runtime_error {
  public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string detail);
    static AsrModelsError loadingFailed(std::string detail);
    static AsrModelsError modelCompilationFailed(std::string detail);

    Kind kind() const noexcept { return kind_; }
    // The detail text, or the file name of modelNotFound.
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& location() const noexcept { return location_; }

  private:
    AsrModelsError(Kind kind, const std::string& description, std::string detail,
                   std::filesystem::path location);

    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

}  // namespace sonaveil
