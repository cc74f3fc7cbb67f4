#pragma once

#include <stdexcept>
#include <string>

namespace sonaveil {

// Errors of the Magpie synthesis engine; what() is the user-readable description.
class MagpieError : public std::runtime_error {
  public:
    enum class Kind { invalidNpyFile };

    // A constant tensor file the engine cannot use: its name and why.
    static MagpieError invalidNpyFile(std::string name, std::string reason);

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    MagpieError(Kind kind, const std::string& description, std::string name, std::string reason);

    Kind kind_;
    std::string name_;
    std::string reason_;
};

}  // namespace sonaveil
