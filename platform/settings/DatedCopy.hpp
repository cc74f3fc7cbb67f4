#pragma once
// A copy of a settings file kept beside it before the file is rewritten, for a value in it that
// does not read: the rewrite keeps only what QSettings made of the file.
#include <ctime>
#include <filesystem>
#include <string_view>

namespace platform::settings {

// Copies `file`, byte for byte, to a new file in its folder named as the history names a file it
// moves aside: "<stem>-<tag>-<YYYY-MM-DD-HHMMSS><extension>" in local time (of `now`), with "-2",
// "-3" ... before the extension while that name is taken. Never replaces an entry. The copy is
// private (0600), like the file, and on disk with its name before this returns. Throws
// std::system_error naming the file that could not be read or written.
std::filesystem::path copyBeside(const std::filesystem::path& file, std::string_view tag,
                                 std::time_t now = std::time(nullptr));

}  // namespace platform::settings
