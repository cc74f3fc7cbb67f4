#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"

#include <cerrno>
#include <system_error>

#include "paths/Paths.hpp"

namespace sonaveil::TtsCacheDirectory {

std::optional<std::filesystem::path> location() {
    const auto home = platform::paths::homeDirectory();
    if (!home) return std::nullopt;
    return *home / ".cache" / "sonaveil";
}

std::filesystem::path baseDirectory() {
    const auto folder = location();
    if (!folder) throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    platform::paths::createPrivateDirectories(*folder);
    // A file in the folder's place is no cache folder: model loading below it would fail later
    // with a less telling error.
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) {
        throw std::system_error(ENOTDIR, std::generic_category(), folder->string());
    }
    return *folder;
}

std::filesystem::path g2pModelDirectory() { return baseDirectory() / "Models" / "kokoro"; }

}  // namespace sonaveil::TtsCacheDirectory
