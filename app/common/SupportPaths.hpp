#pragma once
// Where the application keeps its files, the folders made at start, the voice-activity model's
// location and the version strings.
#include <filesystem>
#include <optional>
#include <string>

namespace parlowen {

class DebugLogger;

inline constexpr const char* kVadModelFileName = "ggml-silero-v5.1.2.bin";

// "quorvale" in the user's data folder (XDG), or in the temporary folder when there is none.
// Nothing is created.
std::filesystem::path applicationSupportDirectory();

// Creates the application-support folder, its "models" folder and "models/vad", private to the
// user (0700), and takes group and other access off those that exist, off the transcript
// history's files and off the speech library's cache folder; logs each creation, tightening or
// failure under "System". The overload is the same for a given folder and log.
void ensureAppDirectories();
void ensureAppDirectories(const std::filesystem::path& supportDirectory, DebugLogger& logger);

// The folder with the application's bundled resources: "share/parlowen" beside the folder of
// the executable (the installed layout), or the executable's own folder in a build tree.
std::filesystem::path bundleResourceDirectory();

// The bundled voice-activity model, when the installation carries one.
std::optional<std::string> bundleVadModelPath();
std::optional<std::string> bundleVadModelPath(const std::filesystem::path& resourceDirectory);

// The bundled model when present, else "models/vad/ggml-silero-v5.1.2.bin" in the
// application-support folder (whether or not it exists).
std::string vadModelPath();
std::string vadModelPath(const std::filesystem::path& resourceDirectory,
                         const std::filesystem::path& supportDirectory);

// The version ("0.1.0") and build number of this build; "–" when the build does not carry one.
std::string appVersionString();
std::string appBuildString();
std::string versionValueOrDash(const char* value);

}  // namespace parlowen
