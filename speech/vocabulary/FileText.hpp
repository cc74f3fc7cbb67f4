#pragma once
// Whole-file reads of the vocabulary's small text files.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "files/RegularFile.hpp"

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

}  // namespace sonaveil::vocabulary
