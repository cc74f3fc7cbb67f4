// Opening rules shared by the transcript store and the settings store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "quorvale/core/settings/settings.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "store_test_support.hpp"

using quorvale::core::AppSettings;
using quorvale::core::TranscriptStore;
using Kind = quorvale::core::CoreError::Kind;
using testsupport::coreErrorMessage;

namespace {

// One store's way of opening a file and the message prefix it reports for a bad file; the suite
// runs once for each of the two.
struct Opener {
    const char* name;
    // Any store that is created is discarded at once; only whether opening succeeds, and what it
    // throws, matter.
    std::function<void(const std::string&)> open;
    const char* tableFailure;
};

const Opener kOpeners[] = {
    {"TranscriptStore", [](const std::string& p) { TranscriptStore::create(p); },
     "Failed to create transcripts table: "},
    {"AppSettings", [](const std::string& p) { AppSettings::create(p); },
     "Failed to create settings table: "},
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const Opener& opener, std::ostream* os) { *os << opener.name; }

class StoreOpenTest : public ::testing::TestWithParam<Opener> {
  protected:
    testsupport::TempDir dir;
};

TEST_P(StoreOpenTest, RefusesBadPathsWithoutTouchingTheDisk) {
    const Opener& opener = GetParam();
    EXPECT_EQ(coreErrorMessage([&] { opener.open(""); }, Kind::InvalidArgument),
              "Database path cannot be empty");
    const std::string relative = "parlowen-relative-dir/db.sqlite";
    EXPECT_EQ(coreErrorMessage([&] { opener.open(relative); }, Kind::InvalidArgument),
              "Database path must be absolute, got: " + relative);
    EXPECT_FALSE(std::filesystem::exists("parlowen-relative-dir"));

    // A NUL byte would make the C calls open another file than the one named.
    const std::string withNul = dir.file("a") + std::string("\0b", 2) + "/db";
    EXPECT_TRUE(coreErrorMessage([&] { opener.open(withNul); }, Kind::IoError)
                    .starts_with("Failed to create database directory: "));
    // The NUL falls in the file name, so the folders exist and the open itself refuses the path.
    const std::string nulName = dir.file("db") + std::string("\0x", 2);
    EXPECT_EQ(coreErrorMessage([&] { opener.open(nulName); }, Kind::DatabaseError),
              "Failed to open database '" + nulName + "': path contains a NUL byte");
    // Neither NUL case may leave anything behind in the test's folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_P(StoreOpenTest, ReportsFoldersAndFilesThatCannotServe) {
    const Opener& opener = GetParam();
    const std::string plainFile = dir.file("plain");
    std::ofstream(plainFile) << "not a folder";

    // A folder cannot be created below a regular file, which gives the system's "Not a directory"
    // text.
    const std::string belowFile = plainFile + "/sub/db.sqlite";
    EXPECT_EQ(coreErrorMessage([&] { opener.open(belowFile); }, Kind::IoError),
              "Failed to create database directory: Not a directory");

    // Here the parent already exists as a file, so the error comes from opening the database, not
    // from creating folders.
    const std::string inFile = plainFile + "/db.sqlite";
    EXPECT_TRUE(coreErrorMessage([&] { opener.open(inFile); }, Kind::DatabaseError)
                    .starts_with("Failed to open database '" + inFile + "': "));

    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    EXPECT_TRUE(coreErrorMessage([&] { opener.open(folder); }, Kind::DatabaseError)
                    .starts_with("Failed to open database '" + folder + "': "));

    const std::string garbage = dir.file("garbage.db");
    // 4096 bytes with no SQLite header: the open goes through, and the first statement, creating
    // the table, fails.
    std::ofstream(garbage) << std::string(4096, 'x');
    EXPECT_EQ(coreErrorMessage([&] { opener.open(garbage); }, Kind::DatabaseError),
              std::string(opener.tableFailure) + "file is not a database");
}

TEST_P(StoreOpenTest, CreatesMissingFoldersAndFilesPrivately) {
    const std::string nested = dir.file("one/two/three/store.db");
    GetParam().open(nested);
    for (const char* folder : {"one", "one/two", "one/two/three"}) {
        // Each folder created on the way gets owner-only permissions.
        EXPECT_EQ(testsupport::permissionBits(dir.file(folder)), 0700u) << folder;
    }
    // The new database file is readable and writable by its owner only.
    EXPECT_EQ(testsupport::permissionBits(nested), 0600u);
    // An existing folder keeps its own permissions.
    std::filesystem::permissions(dir.file("one"), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec);
    GetParam().open(dir.file("one/second.db"));
    EXPECT_EQ(testsupport::permissionBits(dir.file("one")), 0750u);
}

TEST_P(StoreOpenTest, ReadOnlyFolderIsAnOpenError) {
    // Tests run as root would otherwise pass every permission check.
    const uid_t user = testsupport::unprivilegedUser();
    // The folder belongs to the user that opens the store, which may only read it; its parent
    // lets that user through.
    const std::string folder = dir.file("read-only");
    std::filesystem::create_directory(folder);
    // 0711 lets the other user pass through the test folder without listing it.
    std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0711));
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    // The user may read and enter the folder but not create the database in it.
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0500));
    const std::string path = folder + "/store.db";
    // The open runs in a child as that user; a CoreError shows as its case name, then its message.
    const std::string report = testsupport::reportAsUser(user, [&] {
        GetParam().open(path);
        return std::string("opened");
    });
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_TRUE(report.starts_with("DatabaseError: Failed to open database '" + path + "': "))
        << report;
    // The refused open must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Each instance is named after its opener, for example
// Stores/StoreOpenTest.CreatesMissingFoldersAndFilesPrivately/AppSettings.
INSTANTIATE_TEST_SUITE_P(Stores, StoreOpenTest, ::testing::ValuesIn(kOpeners),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
