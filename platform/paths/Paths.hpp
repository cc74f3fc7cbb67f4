#pragma once
// The user's standard folders, following the XDG base directory rules.
#include <filesystem>
#include <optional>

namespace platform::paths {

// The user's home folder: $HOME, else the password database entry.
std::optional<std::filesystem::path> homeDirectory();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// None when neither can be determined.
std::optional<std::filesystem::path> dataHome();

// The per-user cache folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<std::filesystem::path> cacheHome();

// The temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

// Creates `folder` and its missing parents, each new folder readable by its owner only (0700).
// Folders that already exist keep their modes. Throws std::system_error naming the folder that
// could not be made.
void createPrivateDirectories(const std::filesystem::path& folder);

// Takes the group and other permission bits off an existing folder or file (a link is
// followed), so that only its owner can reach it; the owner's bits stay. True when the mode
// changed; false when it was private already or nothing is there. Throws std::system_error
// naming the entry when its mode cannot be read or changed.
bool restrictToOwner(const std::filesystem::path& entry);

}  // namespace platform::paths
