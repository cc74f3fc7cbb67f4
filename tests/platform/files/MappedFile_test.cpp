#include "files/MappedFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "PageResidency.hpp"
#include "TempDir.hpp"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

using testsupport::residentPages;
using TempFolder = testsupport::TempDir;

TEST(MappedFile, MapsASparseFileWithoutReadingItsHoles) {
    TempFolder folder;
    const fs::path file = folder.path() / "table.bin";
    constexpr std::size_t kSize = 64u << 20;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        const char mark[] = "row";
        ASSERT_EQ(::pwrite(fd, mark, 3, 40u << 20), 3);
        ::close(fd);
    }
    const MappedFile mapped(file);
    ASSERT_EQ(mapped.size(), kSize);
    EXPECT_EQ(std::memcmp(mapped.data() + (40u << 20), "row", 3), 0);
    EXPECT_EQ(mapped.bytes()[1000], std::byte{0});
    // Only what was touched (with the kernel's read-ahead around it) is in memory, far from
    // the 16384 pages of the file.
    EXPECT_LT(residentPages(mapped.bytes()), 4096u);

    // A moved mapping stays valid; the source is empty.
    MappedFile moved(file);
    moved = MappedFile(file);
    const MappedFile taken(std::move(moved));
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(std::memcmp(taken.data() + (40u << 20), "row", 3), 0);

    // Replacing the file leaves the mapping on the old contents.
    fs::remove(file);
    std::ofstream(file) << "new";
    EXPECT_EQ(std::memcmp(mapped.data() + (40u << 20), "row", 3), 0);
}

TEST(MappedFile, EmptyFilesAndErrors) {
    TempFolder folder;
    std::ofstream(folder.path() / "empty").close();
    const MappedFile empty(folder.path() / "empty");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.bytes().empty());

    for (const fs::path& bad : {folder.path() / "missing", folder.path()}) {
        try {
            MappedFile mapped(bad);
            FAIL() << bad << " was mapped";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace platform::files
