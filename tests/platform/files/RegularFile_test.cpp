/*
 * Tests that RegularFile opens regular files, following symlinks, and refuses missing paths,
 * folders, FIFOs and devices with a system_error. The error's code is either the errno value or
 * FileError::notRegularFile, and its message starts with the quoted path. Opening the FIFO must
 * not block, and moving an object hands over its descriptor.
 */
#include "files/RegularFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "Fifo.hpp"
#include "TempDir.hpp"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OpensRegularFilesOnlyAndNeverWaits) {
    testsupport::TempDir folder;
    const fs::path text = folder.path() / "text";
    std::ofstream(text, std::ios::binary) << "contents";
    fs::create_symlink(text, folder.path() / "link");
    fs::create_directory(folder.path() / "folder");
    testsupport::Fifo fifo(folder.path() / "fifo");

    struct Case {
        fs::path path;
        std::optional<std::string> contents;  // nothing: refused
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {text, "contents", {}},
        {folder.path() / "link", "contents", {}},
        {folder.path() / "missing", std::nullopt,
         std::make_error_code(std::errc::no_such_file_or_directory)},
        {folder.path() / "folder", std::nullopt, FileError::notRegularFile},
        {fifo.path(), std::nullopt, FileError::notRegularFile},
        {"/dev/null", std::nullopt, FileError::notRegularFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            RegularFile file(c.path);
            ASSERT_TRUE(c.contents) << "opened";
            EXPECT_EQ(file.size(), c.contents->size());
            EXPECT_EQ(file.readAll(), *c.contents);
            // readAll continues from the current position, so a second call at the end gives an
            // empty string.
            EXPECT_EQ(file.readAll(), "") << "at the end";
        } catch (const std::system_error& e) {
            ASSERT_FALSE(c.contents) << e.what();
            EXPECT_EQ(e.code(), c.error) << e.what();
            // rfind from position 0 finds a match only when the message starts with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot open \"" + c.path.string() + "\"", 0), 0u)
                << e.what();
        }
    }
    // A wait here would mean that open blocked until a writer came to the FIFO.
    EXPECT_FALSE(fifo.readerWaited()) << "the FIFO's open waited for a writer";
    EXPECT_EQ(std::error_code(FileError::notRegularFile).message(), "Not a regular file");
}

TEST(RegularFile, MovesItsDescriptor) {
    testsupport::TempDir folder;
    std::ofstream(folder.path() / "a") << "first";
    std::ofstream(folder.path() / "b") << "second";
    RegularFile a(folder.path() / "a");
    RegularFile b(folder.path() / "b");
    b = std::move(a);
    // The moved-from object holds descriptor -1, and b now refers to a's path.
    EXPECT_EQ(a.descriptor(), -1);
    EXPECT_EQ(b.path(), folder.path() / "a");
    const RegularFile c(std::move(b));
    EXPECT_EQ(b.descriptor(), -1);
    // b's original file is unchanged by the assignment and reopens with its contents.
    EXPECT_EQ(RegularFile(folder.path() / "b").readAll(), "second");
}

}  // namespace
}  // namespace platform::files
