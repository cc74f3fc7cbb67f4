#pragma once

#include <filesystem>
#include <optional>

namespace sonaveil::TtsCacheDirectory {

// Where the synthesis cache folder belongs: ".cache/sonaveil" in the home folder; none when
// the home folder cannot be told. Creates nothing.
std::optional<std::filesystem::path> location();

// The synthesis cache folder, created (owner-only) with its missing parents when absent.
// Synthesis models live in its folder "Models", one folder per model family. Throws
// std::system_error when there is no home folder, when the folder cannot be made, or when
// something other than a folder is in its place.
std::filesystem::path baseDirectory();

// The folder of the grapheme-to-phoneme models: "Models/kokoro" in the cache folder (the
// cache folder created as above, this one not).
std::filesystem::path g2pModelDirectory();

}  // namespace sonaveil::TtsCacheDirectory
