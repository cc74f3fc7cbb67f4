#pragma once
// Switches the process to German (de_DE.UTF-8, decimal comma) for one scope, the way
// QApplication takes a German desktop's locale from the environment. The locale is compiled
// into a temporary folder with localedef (sources from Debian's "locales"), so the test needs
// no locale installed on the machine. The previous C locale comes back at the end.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "TempDir.hpp"

namespace testsupport {

class DecimalCommaLocale {
  public:
    static constexpr const char* name = "de_DE.UTF-8";

    DecimalCommaLocale() {
        if (const char* current = std::setlocale(LC_ALL, nullptr)) previous_ = current;
        if (const char* path = std::getenv("LOCPATH")) previousLocPath_ = std::string(path);
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (dir_.path() / name).string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            problem_ = "localedef could not compile de_DE.UTF-8 (is the locales package there?)";
            return;
        }
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        if (std::setlocale(LC_ALL, name) == nullptr) {
            problem_ = "setlocale refused the compiled de_DE.UTF-8";
            return;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        if (std::string(text) != "1,5") problem_ = std::string("printf still writes ") + text;
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        if (previousLocPath_)
            ::setenv("LOCPATH", previousLocPath_->c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    // Empty when the process now writes "1,5" for printf's "%.1f" of 1.5.
    const std::string& problem() const { return problem_; }

  private:
    TempDir dir_;
    std::string previous_ = "C";
    std::optional<std::string> previousLocPath_;
    std::string problem_;
};

}  // namespace testsupport
