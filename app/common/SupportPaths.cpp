#include "common/SupportPaths.hpp"

#include <system_error>
#include <vector>

#include "logging/DebugLogger.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"

namespace parlowen {

namespace fs = std::filesystem;

fs::path applicationSupportDirectory() {
    const auto base = platform::paths::dataHome();
    return (base ? *base : platform::paths::temporaryDirectory()) / "quorvale";
}

void ensureAppDirectories() {
    ensureAppDirectories(applicationSupportDirectory(), DebugLogger::shared());
}

void ensureAppDirectories(const fs::path& supportDirectory, DebugLogger& logger) {
    // Takes other users' access off an existing entry, saying so when it changed anything.
    auto makePrivate = [&logger](const fs::path& entry, const std::string& kind) {
        try {
            if (platform::paths::restrictToOwner(entry)) {
                logger.log(DebugLogLevel::info, "System",
                           "Made " + kind + " private: " + entry.string());
            }
        } catch (const std::system_error& e) {
            logger.log(DebugLogLevel::error, "System",
                       "Failed to make " + kind + " private " + entry.string() + ": " +
                           e.code().message());
        }
    };
    // They hold the log, the transcript history and the models: owner only. Folders made by
    // an earlier version (or copied in by the sandbox take-over) are tightened at every start:
    // a stat per folder, nothing to remember, and a mode loosened since is mended too.
    const std::vector<fs::path> folders{supportDirectory, supportDirectory / "models",
                                        supportDirectory / "models" / "vad"};
    for (const auto& folder : folders) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder, ec))) {
            // Something else in a folder's place is reported by the folders below it.
            if (fs::is_directory(folder, ec)) makePrivate(folder, "directory");
            continue;
        }
        try {
            platform::paths::createPrivateDirectories(folder);
            logger.log(DebugLogLevel::info, "System", "Created directory: " + folder.string());
        } catch (const std::system_error& e) {
            logger.log(DebugLogLevel::error, "System",
                       "Failed to create directory " + folder.string() + ": " + e.code().message());
        }
    }
    // Earlier versions left the history (SQLite gives its side files the database's mode) and
    // the speech library's cache folder open to other users: tightened the same way.
    const fs::path history = supportDirectory / "transcripts.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        makePrivate(history.string() + suffix, "file");
    if (const auto cache = sonaveil::TtsCacheDirectory::location())
        makePrivate(*cache, "directory");
}

fs::path bundleResourceDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path dir = exe.parent_path();
    const fs::path installed = dir.parent_path() / "share" / "parlowen";
    return fs::is_directory(installed, ec) ? installed : dir;
}

std::optional<std::string> bundleVadModelPath() {
    return bundleVadModelPath(bundleResourceDirectory());
}

std::optional<std::string> bundleVadModelPath(const fs::path& resourceDirectory) {
    if (resourceDirectory.empty()) return std::nullopt;
    const fs::path candidate = resourceDirectory / kVadModelFileName;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate.string();
}

std::string vadModelPath() {
    return vadModelPath(bundleResourceDirectory(), applicationSupportDirectory());
}

std::string vadModelPath(const fs::path& resourceDirectory, const fs::path& supportDirectory) {
    if (auto bundled = bundleVadModelPath(resourceDirectory)) return *bundled;
    return (supportDirectory / "models" / "vad" / kVadModelFileName).string();
}

std::string versionValueOrDash(const char* value) {
    if (value == nullptr || *value == '\0') return "\u2013";
    return value;
}

std::string appVersionString() {
#ifdef PARLOWEN_VERSION_STRING
    return versionValueOrDash(PARLOWEN_VERSION_STRING);
#else
    return versionValueOrDash(nullptr);
#endif
}

// In the build's one generated file.
const char* buildNumber();

std::string appBuildString() { return versionValueOrDash(buildNumber()); }

}  // namespace parlowen
