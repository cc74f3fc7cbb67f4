/*
 * Checks where the application keeps its files and how it prepares them. The support folder
 * follows XDG_DATA_HOME, or falls back under HOME, and computing it creates nothing.
 * ensureAppDirectories creates the folder tree with owner-only modes, tightens folders and history
 * files that exist with looser modes, and logs each change to a DebugLogger whose entries the
 * tests read back. The VAD model path prefers a copy in the resource folder over the downloaded
 * one. userFacingErrorMessage is driven with a table of exceptions: registered and known error
 * types are mapped first, and only other errors are judged by keywords in their text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "FileModes.hpp"
#include "ScopedEnv.hpp"
#include "TempDir.hpp"
#include "common/ErrorMessages.hpp"
#include "common/SupportPaths.hpp"
#include "dictation/AudioRecorderError.hpp"
#include "logging/DebugLogger.hpp"
#include "quorvale/core/error.hpp"
#include "settings/UserDefaults.hpp"

using namespace parlowen;
namespace fs = std::filesystem;

namespace {

TEST(SupportPathsTest, SupportFolderLivesInTheXdgDataFolder) {
    ::testsupport::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    // With XDG_DATA_HOME set, the support folder is a fixed child of it. Once the variable is
    // unset, the same child is placed under HOME/.local/share.
    EXPECT_EQ(applicationSupportDirectory(), dir.path() / "data" / "quorvale");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(applicationSupportDirectory(), dir.path() / "home" / ".local" / "share" / "quorvale");
    EXPECT_FALSE(fs::exists(dir.path() / "home")) << "nothing is created";
}

TEST(SupportPathsTest, EnsureAppDirectoriesCreatesAndLogsOnlyWhatIsMissing) {
    ::testsupport::TempDir dir;
    ::testsupport::ScopedEnv home("HOME", (dir.path() / "home").string());
    // A umask of 022 alone would give new folders 0755, so the 0700 checks below show that the
    // modes are set explicitly rather than inherited.
    const parlowen::testsupport::ScopedUmask umask(022);
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    // Logging stays off unless this key is set, so without it readEntries would stay empty and no
    // message could be checked.
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger logger(dir.path() / "logs", defaults);
    const fs::path support = dir.path() / "quorvale";
    const std::vector<fs::path> folders{support, support / "models", support / "models" / "vad"};

    // A parent is made before its children, so the three "Created directory" messages follow the
    // order of folders.
    ensureAppDirectories(support, logger);
    std::vector<std::string> messages;
    for (const auto& e : logger.readEntries()) {
        EXPECT_EQ(e.category, "System");
        messages.push_back(e.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Created directory: " + folders[0].string(),
                                                  "Created directory: " + folders[1].string(),
                                                  "Created directory: " + folders[2].string()}));
    // The log, the history and the models are the user's alone, whatever the umask.
    for (const auto& folder : folders)
        EXPECT_EQ(parlowen::testsupport::modeBits(folder), 0700u) << folder;

    // Folders an earlier version made with the umask's mode are tightened at the next start.
    logger.clear();
    for (const auto& folder : {folders[1], folders[2]})
        fs::permissions(folder, static_cast<fs::perms>(0755));
    // Only the two loosened folders are reported. The support folder kept 0700 and is neither
    // touched nor logged.
    ensureAppDirectories(support, logger);
    messages.clear();
    for (const auto& e : logger.readEntries()) messages.push_back(e.message);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Made directory private: " + folders[1].string(),
                                        "Made directory private: " + folders[2].string()}));
    for (const auto& folder : folders)
        EXPECT_EQ(parlowen::testsupport::modeBits(folder), 0700u) << folder;

    logger.clear();
    // A third run with everything in place changes nothing and so writes no entry.
    ensureAppDirectories(support, logger);
    EXPECT_TRUE(logger.readEntries().empty());

    // A file where "models" belongs: "vad" cannot be made inside it; that is logged as an
    // error and nothing else happens.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    // The blocked root is already owner-only, so no "Made directory private" entry joins the
    // single error below.
    fs::permissions(blocked, fs::perms::owner_all);
    // A plain file named "models" stands where the folder belongs, so creating models/vad inside
    // it fails.
    std::ofstream(blocked / "models") << "not a folder";
    ensureAppDirectories(blocked, logger);
    const auto entries = logger.readEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, DebugLogLevel::error);
    // rfind at position 0 returns 0 only when the message starts with this prefix. The system's
    // reason after the colon varies, so only the start is compared.
    EXPECT_EQ(entries[0].message.rfind(
                  "Failed to create directory " + (blocked / "models" / "vad").string() + ": ", 0),
              0u)
        << entries[0].message;
}

// A history and a speech cache folder an earlier version made with the umask's modes are the
// user's alone after the next start; what is missing stays missing.
TEST(SupportPathsTest, EnsureAppDirectoriesTightensTheHistoryAndTheSpeechCache) {
    ::testsupport::TempDir dir;
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setBool(DebugLogger::kEnabledKey, true);
    // No umask is set here: only the modes given explicitly below matter.
    DebugLogger logger(dir.path() / "logs", defaults);
    const fs::path home = dir.path() / "home", support = dir.path() / "quorvale";
    ::testsupport::ScopedEnv homeEnv("HOME", home.string());
    // The history file and its -wal companion start with group or other bits set, and both must
    // end at 0600.
    const fs::path history = support / "transcripts.db", wal = support / "transcripts.db-wal";
    // The speech cache lies under HOME/.cache, outside the support folder, so ensureAppDirectories
    // tightens a folder beyond the one it is given.
    const fs::path cache = home / ".cache" / "sonaveil";
    fs::create_directories(support);
    fs::create_directories(cache);
    std::ofstream(history) << "history";
    std::ofstream(wal) << "log";
    fs::permissions(history, static_cast<fs::perms>(0644));
    fs::permissions(wal, static_cast<fs::perms>(0640));
    fs::permissions(cache, static_cast<fs::perms>(0755));

    ensureAppDirectories(support, logger);
    EXPECT_EQ(parlowen::testsupport::modeBits(history), 0600u);
    EXPECT_EQ(parlowen::testsupport::modeBits(wal), 0600u);
    EXPECT_EQ(parlowen::testsupport::modeBits(cache), 0700u);
    // Only files that exist are tightened; a missing -shm file is not created.
    EXPECT_FALSE(fs::exists(support / "transcripts.db-shm"));
    std::vector<std::string> messages;
    for (const auto& e : logger.readEntries()) messages.push_back(e.message);
    // Messages are searched rather than compared in full, because the same run also creates the
    // models folders under the existing support folder and logs those lines.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Made file private: " + history.string()),
              messages.end());
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Made directory private: " + cache.string()),
        messages.end());
}

TEST(SupportPathsTest, VadModelPrefersTheBundledCopy) {
    ::testsupport::TempDir dir;
    const fs::path resources = dir.path() / "share";
    const fs::path support = dir.path() / "quorvale";
    const std::string downloaded = (support / "models" / "vad" / kVadModelFileName).string();
    // With neither copy present, the downloaded location is still returned, so callers always get
    // a path to check.
    EXPECT_EQ(vadModelPath(resources, support), downloaded) << "also when nothing exists";
    fs::create_directories(support / "models" / "vad");
    std::ofstream(downloaded) << "x";
    EXPECT_EQ(vadModelPath(resources, support), downloaded);
    fs::create_directories(resources);
    std::ofstream(resources / kVadModelFileName) << "x";
    // Once a copy exists in the resource folder, it wins over the downloaded one, which exists too
    // at this point.
    EXPECT_EQ(vadModelPath(resources, support), (resources / kVadModelFileName).string());
    // An empty resource folder yields no bundled path at all rather than a bare file name.
    EXPECT_EQ(bundleVadModelPath(fs::path()), std::nullopt);
}

TEST(SupportPathsTest, VersionStrings) {
    EXPECT_EQ(appVersionString(), "0.1.0");
    // A null or empty value shows as an en dash (U+2013). Any other text passes through unchanged.
    EXPECT_EQ(versionValueOrDash(nullptr), "\u2013");
    EXPECT_EQ(versionValueOrDash(""), "\u2013");
    EXPECT_EQ(versionValueOrDash("42"), "42");
}

// Stands in for an error type of the dictation pipeline that registers its own texts.
class PipelineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

TEST(ErrorMessagesTest, KnownTypesFirstThenKeywords) {
    using quorvale::core::CoreError;
    // The registered function supplies the text for PipelineError, and the expected row reads as
    // the context followed directly by what it returns.
    registerErrorReason<PipelineError>(
        [](const PipelineError& e) { return ": " + std::string(e.what()); });
    const struct {
        std::exception_ptr error;
        std::string expected;
    } table[] = {
        // Keywords, in their order, for errors of no known type.
        {std::make_exception_ptr(std::runtime_error("Folder does not exist")),
         "Recording: File not found"},
        {std::make_exception_ptr(std::runtime_error("No permission for the model")),
         "Recording: Permission denied"},
        {std::make_exception_ptr(std::runtime_error("ggml failed")),
         "Recording: Model format incompatible or corrupted"},
        {std::make_exception_ptr(std::runtime_error("out of MEMORY")),
         "Recording: Insufficient memory"},
        {std::make_exception_ptr(std::runtime_error("connection reset")),
         "Recording: Network error"},
        {std::make_exception_ptr(std::runtime_error("timeout")), "Recording: Operation timed out"},
        {std::make_exception_ptr(std::runtime_error("odd")),
         "Recording: An unexpected error occurred"},
        // Known types keep their meaning even when their text names a model.
        {std::make_exception_ptr(PipelineError("Please load a model first")),
         "Recording: Please load a model first"},
        {std::make_exception_ptr(CoreError::modelNotLoaded("whisper context missing")),
         "Recording: No model loaded"},
        {std::make_exception_ptr(CoreError::databaseError("model column")),
         "Recording: Database error"},
        {std::make_exception_ptr(CoreError::modelLoadFailed("bad magic")),
         "Recording: Model format incompatible or corrupted"},
        {std::make_exception_ptr(CoreError::ioError("No such file or directory")),
         "Recording: File not found"},
        {std::make_exception_ptr(CoreError::downloadFailed("HTTP 500")),
         "Recording: Network error"},
        {std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::conversionFailed)),
         "Recording: Audio format conversion produced no output"},
        {std::make_exception_ptr(fs::filesystem_error(
             "open", "/m/model.bin", std::make_error_code(std::errc::no_such_file_or_directory))),
         "Recording: File not found"},
        {std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::permission_denied))),
         "Recording: Permission denied"},
        {std::make_exception_ptr(std::bad_alloc()), "Recording: Insufficient memory"},
        {nullptr, "Recording: An unexpected error occurred"},
    };
    // The keyword rows rely on order. "No permission for the model" names a model but maps to
    // permission denied, so permission is looked for before model words. Typed errors are mapped
    // without reading their text: filesystem_error and system_error by their error code, then
    // bad_alloc. A null exception_ptr gives the generic text, and "Recording" prefixes every
    // result.
    for (const auto& row : table)
        EXPECT_EQ(userFacingErrorMessage(row.error, "Recording"), row.expected);
}

}  // namespace
