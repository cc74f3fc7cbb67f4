#pragma once
// Whole-file reads of the vocabulary's small text files.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sonaveil::vocabulary {

// The file's bytes; an unreadable file throws std::system_error naming it.
inline std::string readFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(),
                                "The file \"" + file.string() + "\" couldn't be opened");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(EIO, std::generic_category(),
                                "The file \"" + file.string() + "\" couldn't be read");
    }
    return text.str();
}

}  // namespace sonaveil::vocabulary
