#pragma once
// One-time take-over of the data of an earlier sandboxed (Flatpak) installation: its support
// files ("~/.var/app/<id>/data/quorvale") and its preferences
// ("~/.var/app/<id>/config/quorvale/Parlowen.conf"). Runs before anything creates entries in the
// support folder; GUI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "logging/LogSink.hpp"

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

struct SandboxMigrationOptions {
    // The user's home folder when empty.
    std::filesystem::path home;
    // applicationSupportDirectory() when empty.
    std::filesystem::path supportDirectory;
    // UserDefaults::standard() when null.
    std::shared_ptr<platform::settings::UserDefaults> defaults;
    std::string bundleIdentifier = "com.ondrelvas.Quorvale";
    // Present inside a Flatpak sandbox.
    std::filesystem::path containerMarker = "/.flatpak-info";
    LogSink log = debugLogSink();
    // Copies one entry of the old support folder (a file or a whole folder, links left behind);
    // the file-system copy when empty.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
        copyEntry;
};

inline constexpr const char* kDidMigrateFromSandboxContainerKey =
    "com.quorvale.didMigrateFromSandboxContainer";

// Copies what the container holds and is missing here, then sets the done flag; a copy that
// did not complete leaves the flag unset, so the next launch tries again. Never throws.
void migrateFromSandboxContainerIfNeeded(SandboxMigrationOptions options = {});

// Each entry of the old support folder that is missing in the new one; true when every entry
// was taken over (or there was nothing to take).
bool migrateSupportFiles(const std::filesystem::path& containerFolder,
                         const SandboxMigrationOptions& options);

// The application's own preference keys that have no value yet, when their stored value has
// the key's type.
void migratePreferences(const std::filesystem::path& containerFolder,
                        const SandboxMigrationOptions& options);

}  // namespace parlowen
