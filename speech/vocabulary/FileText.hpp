#pragma once
// Whole-file reads of the vocabulary's small text files.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "files/RegularFile.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil::vocabulary {

// The file's bytes. A file that cannot be opened, is not a regular file (a folder, FIFO or
// device: platform::files::FileError::notRegularFile) or cannot be read throws std::system_error
// naming it.
inline std::string readFileText(const std::filesystem::path& file) {
    std::optional<platform::files::RegularFile> opened;
    try {
        opened.emplace(file);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "The file \"" + file.string() + "\" couldn't be opened");
    }
    try {
        return opened->readAll();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "The file \"" + file.string() + "\" couldn't be read");
    }
}

// The file's text, read as readFileText does; text that is not UTF-8 throws std::runtime_error
// saying so.
inline std::string readUtf8FileText(const std::filesystem::path& file) {
    std::string content = readFileText(file);
    if (!unicode::isValidUtf8(content)) {
        throw std::runtime_error("The file \"" + file.string() +
                                 "\" couldn't be read because it isn't in UTF-8 format.");
    }
    return content;
}

}  // namespace sonaveil::vocabulary
