/*
 * Tests the one-time move of data and preferences from a sandbox container folder under the home
 * into the regular support folder, run through migrateFromSandboxContainerIfNeeded with options
 * built by the Home fixture. Each test lays out files and an INI preferences file in a temporary
 * home, runs the migration, then checks the copied files, the preference keys, the log lines and
 * the done flag in the in-memory defaults. The cases cover files already present being kept,
 * copying rather than moving, which preference keys are taken, running only once, doing nothing
 * inside a sandbox, skipping symbolic links, and a failed or killed copy that leaves nothing
 * behind and is redone on the next run.
 */
#include "shell/SandboxMigration.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <QByteArray>
#include <QSettings>

#include <fstream>

#include "LogRecorder.hpp"
#include "TempDir.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using testing::LogRecorder;

// Parent folders are created first; the temporary stream writes in binary and closes at the end of
// the statement, so the file is complete before the next line runs.
void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A missing file gives an empty string, because the unopened stream yields no characters.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// All paths live under one temporary folder that is removed with the fixture; temp is declared
// first, so the paths built from it are initialized after it.
struct Home {
    testsupport::TempDir temp;
    fs::path home = temp.path() / "home";
    fs::path container = home / ".var/app/com.ondrelvas.Quorvale";
    // The old data and config folders sit under the container's data and config subfolders, while
    // the new support folder is under .local/share.
    fs::path oldSupport = container / "data/quorvale";
    fs::path preferences = container / "config/quorvale/Parlowen.conf";
    fs::path support = home / ".local/share/quorvale";
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    LogRecorder logs;

    SandboxMigrationOptions options() {
        SandboxMigrationOptions o;
        o.home = home;
        o.supportDirectory = support;
        o.defaults = defaults;
        // The marker path names a file that is never created by default, so the migration runs as
        // if outside a sandbox; the second test writes this file to simulate being inside one.
        o.containerMarker = temp.path() / "no-flatpak-info";
        o.log = logs.sink();
        return o;
    }
    bool migrated() const { return defaults->boolForKey(kDidMigrateFromSandboxContainerKey); }
};

TEST(SandboxMigration, TakesOverMissingFilesAndTheApplicationsOwnPreferencesOnce) {
    Home h;
    write(h.oldSupport / "transcripts.db", "old history");
    write(h.oldSupport / "models/ggml-base.bin", "weights");
    write(h.oldSupport / "models/vad/ggml-silero-v5.1.2.bin", "vad");
    // An existing file in the new folder must be kept, so only models should be copied.
    write(h.support / "transcripts.db", "new history");
    {
        // The QSettings object is scoped so its destructor writes the INI file before the
        // migration reads it.
        QSettings old(QString::fromStdString(h.preferences.string()), QSettings::IniFormat);
        old.setValue("com.quorvale.activeEngine", "parakeet");
        old.setValue("com.quorvale.debugLoggingEnabled", true);
        old.setValue("com.quorvale.namedPrompts", QByteArray("[{\"name\":\"Mail\"}]"));
        old.setValue("com.quorvale.whisperLanguage", "en");                  // already set here
        old.setValue("hasCompletedOnboarding", "maybe");                     // not a boolean
        old.setValue("hotkeyPreset", QByteArray("leftCmdOption"));           // bytes, not text
        old.setValue("com.quorvale.didMigrateFromSandboxContainer", false);  // not taken
        old.setValue("some.other.application", "value");                     // not ours
    }
    // A key already set in the new defaults must win over the container's value.
    h.defaults->setString("com.quorvale.whisperLanguage", "de");

    migrateFromSandboxContainerIfNeeded(h.options());

    EXPECT_EQ(read(h.support / "transcripts.db"), "new history");
    EXPECT_EQ(read(h.support / "models/ggml-base.bin"), "weights");
    EXPECT_EQ(read(h.support / "models/vad/ggml-silero-v5.1.2.bin"), "vad");
    // The source still holds its file after the run.
    EXPECT_EQ(read(h.oldSupport / "models/ggml-base.bin"), "weights");  // copied, not moved
    EXPECT_EQ(h.defaults->stringForKey("com.quorvale.activeEngine"), "parakeet");
    EXPECT_TRUE(h.defaults->boolForKey("com.quorvale.debugLoggingEnabled"));
    EXPECT_TRUE(h.defaults->dataForKey("com.quorvale.namedPrompts").has_value());
    EXPECT_EQ(h.defaults->stringForKey("com.quorvale.whisperLanguage"), "de");
    // Values of the wrong type, such as a non-boolean text or bytes where text is expected, are
    // not taken.
    EXPECT_FALSE(h.defaults->exists("hasCompletedOnboarding"));
    EXPECT_FALSE(h.defaults->exists("hotkeyPreset"));
    EXPECT_FALSE(h.defaults->exists("some.other.application"));
    EXPECT_TRUE(h.migrated());

    std::vector<std::string> lines;
    for (const auto& line : h.logs.lines) lines.push_back(line.message);
    // Only models is logged because transcripts.db already existed; the three keys are
    // activeEngine, debugLoggingEnabled and namedPrompts, since whisperLanguage was already set.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Migrated 'models' from sandbox container",
                         "Migrated 3 preference key(s) from sandbox container",
                         "Sandbox→non-sandbox data migration complete",
                     }));
    for (const auto& line : h.logs.lines) EXPECT_EQ(line.category, "System");

    // A later launch does nothing.
    h.logs.lines.clear();
    // Removing models and running again shows that the flag alone stops a second copy: the folder
    // stays absent and nothing is logged.
    fs::remove_all(h.support / "models");
    migrateFromSandboxContainerIfNeeded(h.options());
    EXPECT_TRUE(h.logs.lines.empty());
    EXPECT_FALSE(fs::exists(h.support / "models"));
}

TEST(SandboxMigration, WithoutAContainerOnlyTheFlagIsSetAndInsideASandboxNothingAtAll) {
    Home none;
    fs::create_directories(none.home);
    // A home with no container folder still sets the flag, so later launches do not look again,
    // and logs nothing.
    migrateFromSandboxContainerIfNeeded(none.options());
    EXPECT_TRUE(none.migrated());
    EXPECT_TRUE(none.logs.lines.empty());

    Home inside;
    write(inside.oldSupport / "transcripts.db", "old history");
    auto options = inside.options();
    // With the marker present, the run counts as inside a sandbox: no copy, no flag, no log.
    write(options.containerMarker, "[Application]\nname=com.ondrelvas.Quorvale\n");
    migrateFromSandboxContainerIfNeeded(options);
    EXPECT_FALSE(inside.migrated());
    EXPECT_FALSE(fs::exists(inside.support / "transcripts.db"));
    EXPECT_TRUE(inside.logs.lines.empty());
}

TEST(SandboxMigration, LinksInTheContainerAreNeverFollowed) {
    Home h;
    write(h.temp.path() / "outside/secret.txt", "not ours");
    fs::create_directories(h.oldSupport / "models");
    // Links are placed at top level, inside models as a folder link, and inside models as a file
    // link, next to one regular file.
    fs::create_symlink(h.temp.path() / "outside/secret.txt", h.oldSupport / "transcripts.db");
    fs::create_symlink(h.temp.path() / "outside", h.oldSupport / "models/outside");
    fs::create_symlink(h.temp.path() / "outside/secret.txt", h.oldSupport / "models/linked.bin");
    write(h.oldSupport / "models/ggml-tiny.bin", "weights");

    migrateFromSandboxContainerIfNeeded(h.options());

    // symlink_status checks the entry itself, so a dangling or followed link would both count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.support / "transcripts.db")));
    EXPECT_EQ(read(h.support / "models/ggml-tiny.bin"), "weights");
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.support / "models/outside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.support / "models/linked.bin")));
    EXPECT_TRUE(h.logs.has(LogSinkLevel::warning,
                           "Skipped 'transcripts.db' in sandbox "
                           "container: symbolic links are not followed"));
    EXPECT_TRUE(h.migrated());
}

// A failing copy must leave no partly copied folder under its real name and must keep the flag
// unset so the next launch retries.
TEST(SandboxMigration, AFailedOrKilledCopyLeavesNothingUnderTheRealNameAndIsRedoneNextTime) {
    Home h;
    write(h.oldSupport / "models/ggml-base.bin", "weights");
    write(h.oldSupport / "transcripts.db", "old history");
    // Half of the models folder is copied, then the copy fails.
    auto halfCopy = [](const fs::path& from, const fs::path& to) {
        if (from.filename() == "models") {
            fs::create_directories(to);
            write(to / "ggml-base.bin", "wei");
            return false;
        }
        fs::copy_file(from, to);
        return true;
    };
    auto failing = h.options();
    // The copy hook turns that failure into an exception, as a real disk-full error would raise.
    failing.copyEntry = [&](const fs::path& from, const fs::path& to) {
        if (!halfCopy(from, to)) throw std::runtime_error("No space left on device");
    };
    migrateFromSandboxContainerIfNeeded(failing);

    EXPECT_FALSE(fs::exists(h.support / "models"));
    // transcripts.db is still copied although models failed, so one failing entry does not stop
    // the others.
    EXPECT_EQ(read(h.support / "transcripts.db"), "old history");
    EXPECT_TRUE(
        h.logs.has(LogSinkLevel::error, "Failed migrating 'models': No space left on device"));
    EXPECT_FALSE(h.migrated());

    // The process is killed half-way through the copy: nothing cleans up after it.
    const pid_t child = fork();
    if (child == 0) {
        auto killed = h.options();
        killed.log = {};
        killed.copyEntry = [&](const fs::path& from, const fs::path& to) {
            if (!halfCopy(from, to)) _exit(0);
        };
        migrateFromSandboxContainerIfNeeded(killed);
        // Exit code 1 means the migration returned normally, so a status of 0 proves the child
        // stopped inside the copy.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(h.support / "models"));

    // The next launch copies what is missing, whole, and then sets the flag.
    h.logs.lines.clear();
    // On the next run the half-copied models folder is copied again in full, and no entry starting
    // with ".migrating" is left in the support folder.
    migrateFromSandboxContainerIfNeeded(h.options());
    EXPECT_EQ(read(h.support / "models/ggml-base.bin"), "weights");
    for (const auto& entry : fs::directory_iterator(h.support))
        EXPECT_EQ(entry.path().filename().string().rfind(".migrating", 0), std::string::npos);
    EXPECT_TRUE(h.logs.has(LogSinkLevel::info, "Migrated 'models' from sandbox container"));
    // transcripts.db was copied on the first run, so it is not migrated again.
    EXPECT_FALSE(
        h.logs.has(LogSinkLevel::info, "Migrated 'transcripts.db' from sandbox container"));
    EXPECT_TRUE(h.migrated());
}

}  // namespace
}  // namespace parlowen
