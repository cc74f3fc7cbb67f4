/*
 * Takes over, once, the support files and preferences of an earlier sandboxed installation. The
 * entry point fills in the options' defaults, returns early when the done flag is set or the
 * process runs inside a sandbox, and finds the container under the home folder. It then copies the
 * support files and then the preferences. Each file entry is copied under a temporary
 * ".migrating-" name and renamed into place, and entries already present are kept. Preferences are
 * copied only for the listed keys that have no value yet and whose stored value has the expected
 * type. The done flag is set only when the container is absent or every file entry was taken over.
 */
#include "shell/SandboxMigration.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/SupportPaths.hpp"
#include "paths/Paths.hpp"
#include "settings/UserDefaults.hpp"

namespace fs = std::filesystem;

namespace parlowen {
namespace {

// The type a key's stored value must have in the old file; a value of any other type leaves the
// key untouched.
enum class PreferenceType { string, boolean, data };

struct Preference {
    std::string_view key;
    PreferenceType type;
};

// The keys this application writes, with the type it writes them as.
constexpr Preference kPreferences[] = {
    {"com.quorvale.activeEngine", PreferenceType::string},
    {"com.quorvale.selectedModel", PreferenceType::string},
    {"com.quorvale.whisperLanguage", PreferenceType::string},
    {"com.quorvale.namedPrompts", PreferenceType::data},
    {"com.quorvale.namedPrompts.unreadable", PreferenceType::data},
    {"com.quorvale.activePromptID", PreferenceType::string},
    {"com.quorvale.whisperInitialPrompt", PreferenceType::string},
    {"com.quorvale.debugLoggingEnabled", PreferenceType::boolean},
    {"hotkeyPreset", PreferenceType::string},
    {"actionHotkeyPreset", PreferenceType::string},
    {"hasCompletedOnboarding", PreferenceType::boolean},
};

// Every message goes under "System"; with no sink in the options nothing is logged.
void log(const SandboxMigrationOptions& options, LogSinkLevel level, const std::string& message) {
    if (options.log) options.log(level, "System", message);
}

// Uses symlink_status, so a link to a folder is not a real directory; on error the status is none
// or not_found, which reads as false.
bool isRealDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A dangling link counts as present because it is not followed; a status error counts as absent.
bool existsWithoutFollowing(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Copies files and folders; links and special files are left behind, never followed.
void copyTree(const fs::path& from, const fs::path& to) {
    // The throwing overloads are used, so any failure here propagates to migrateSupportFiles,
    // which removes the partial copy. Links and special files fall through both branches and are
    // silently not copied.
    const auto type = fs::symlink_status(from).type();
    if (type == fs::file_type::regular) {
        fs::copy_file(from, to);
    } else if (type == fs::file_type::directory) {
        fs::create_directory(to);
        std::vector<fs::path> children;
        for (const auto& entry : fs::directory_iterator(from)) children.push_back(entry.path());
        // Sorted so that the copy order does not depend on the order in which the directory is
        // listed.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) copyTree(child, to / child.filename());
    }
}

}  // namespace

// Options are taken by value so the empty fields can be filled in without touching the caller's
// copy.
void migrateFromSandboxContainerIfNeeded(SandboxMigrationOptions options) {
    try {
        if (!options.defaults) options.defaults = platform::settings::UserDefaults::standard();
        // The done flag is checked before any path is resolved, so a finished migration costs one
        // settings read.
        if (options.defaults->boolForKey(kDidMigrateFromSandboxContainerKey)) return;
        // An unknown home folder becomes empty, which later returns without setting the flag, so
        // the next launch tries again.
        if (options.home.empty()) options.home = platform::paths::homeDirectory().value_or("");
        if (options.supportDirectory.empty())
            options.supportDirectory = applicationSupportDirectory();
        // Inside a sandbox there is nothing to take over; ask again at the next launch.
        if (existsWithoutFollowing(options.containerMarker)) return;
        if (options.home.empty()) return;
        const fs::path container = options.home / ".var" / "app" / options.bundleIdentifier;
        // A missing container, or one that is a link, has nothing to take now or later, so it is
        // marked done at once.
        if (!isRealDirectory(container)) {
            options.defaults->setBool(kDidMigrateFromSandboxContainerKey, true);
            return;
        }
        // Preferences are taken even when a file copy failed; a retry cannot overwrite them,
        // because keys that already have a value are skipped.
        const bool complete = migrateSupportFiles(container, options);
        migratePreferences(container, options);
        if (!complete) return;
        options.defaults->setBool(kDidMigrateFromSandboxContainerKey, true);
        log(options, LogSinkLevel::info, "Sandbox→non-sandbox data migration complete");
    } catch (const std::exception& e) {
        log(options, LogSinkLevel::error, std::string("Sandbox migration failed: ") + e.what());
    }
}

bool migrateSupportFiles(const fs::path& containerFolder, const SandboxMigrationOptions& options) {
    const fs::path oldSupport = containerFolder / "data" / "quorvale";
    // A container with no support folder counts as complete.
    if (!isRealDirectory(oldSupport)) return true;
    std::vector<fs::path> entries;
    std::error_code ec;
    // The error_code iteration means a listing failure returns false instead of throwing, and the
    // partial list is discarded.
    for (fs::directory_iterator it(oldSupport, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return false;
    std::sort(entries.begin(), entries.end());
    fs::create_directories(options.supportDirectory, ec);

    bool complete = true;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        const fs::path target = options.supportDirectory / name;
        // An entry that already exists here is kept as it is, whether it was made by this
        // installation or by an earlier migration run.
        if (existsWithoutFollowing(target)) continue;
        // A top-level link is skipped with a warning but does not mark the run incomplete, so the
        // flag can still be set.
        if (fs::symlink_status(entry, ec).type() == fs::file_type::symlink) {
            log(options, LogSinkLevel::warning,
                "Skipped '" + name + "' in sandbox container: symbolic links are not followed");
            continue;
        }
        // Copied under a temporary name first: an interrupted copy never looks like data.
        const fs::path partial = options.supportDirectory / (".migrating-" + name);
        try {
            // Clears leftovers of an interrupted earlier run: copy_file and create_directory fail
            // on an existing path.
            fs::remove_all(partial);
            (options.copyEntry ? options.copyEntry : copyTree)(entry, partial);
            // The real name appears only after the whole entry has been copied.
            fs::rename(partial, target);
            log(options, LogSinkLevel::info, "Migrated '" + name + "' from sandbox container");
        } catch (const std::exception& e) {
            // The error_code overload keeps the cleanup itself from throwing out of the handler.
            fs::remove_all(partial, ec);
            complete = false;
            log(options, LogSinkLevel::error,
                "Failed migrating '" + name + "': " + std::string(e.what()));
        }
    }
    return complete;
}

void migratePreferences(const fs::path& containerFolder, const SandboxMigrationOptions& options) {
    const fs::path file = containerFolder / "config" / "quorvale" / "Parlowen.conf";
    std::error_code ec;
    // Only a regular file is read; a link or a missing file leaves every preference alone.
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return;
    QSettings old(QString::fromStdString(file.string()), QSettings::IniFormat);
    // A file QSettings cannot read or parse contributes no keys.
    if (old.status() != QSettings::NoError) return;
    auto& defaults = *options.defaults;
    int count = 0;
    for (const Preference& preference : kPreferences) {
        const QString key =
            QString::fromUtf8(preference.key.data(), static_cast<qsizetype>(preference.key.size()));
        // A value already stored here wins over the old one, so running this twice copies nothing
        // the second time.
        if (!old.contains(key) || defaults.exists(preference.key)) continue;
        const QVariant value = old.value(key);
        const int type = value.typeId();
        switch (preference.type) {
            case PreferenceType::string:
                if (type != QMetaType::QString) continue;
                defaults.setString(preference.key, value.toString().toStdString());
                break;
            case PreferenceType::boolean: {
                // The settings file keeps booleans as words.
                const QString word = value.toString();
                // Example: a stored "true" arrives as a QString, and the word check lets it
                // through as true; a value such as "yes" is skipped.
                if (type != QMetaType::Bool && word != "true" && word != "false") continue;
                defaults.setBool(preference.key, value.toBool());
                break;
            }
            case PreferenceType::data: {
                if (type != QMetaType::QByteArray) continue;
                const QByteArray bytes = value.toByteArray();
                defaults.setData(preference.key,
                                 std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
                break;
            }
        }
        // Counts only keys actually written; keys skipped for their type are not counted.
        ++count;
    }
    // Logged even when the count is zero.
    log(options, LogSinkLevel::info,
        "Migrated " + std::to_string(count) + " preference key(s) from sandbox container");
}

}  // namespace parlowen
