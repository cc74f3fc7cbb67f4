#include "files/MappedFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "Fifo.hpp"
#include "PageResidency.hpp"
#include "TempDir.hpp"
#include "files/RegularFile.hpp"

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

    // A folder or FIFO is refused at once: mapping a FIFO would first wait for a writer.
    testsupport::Fifo fifo(folder.path() / "fifo");
    const std::vector<std::pair<fs::path, std::error_code>> cases = {
        {folder.path() / "missing", std::make_error_code(std::errc::no_such_file_or_directory)},
        {folder.path(), FileError::notRegularFile},
        {fifo.path(), FileError::notRegularFile},
    };
    for (const auto& [bad, error] : cases) {
        try {
            MappedFile mapped(bad);
            ADD_FAILURE() << bad << " was mapped";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), error) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fifo.readerWaited()) << "mapping the FIFO waited for a writer";
}

}  // namespace
}  // namespace platform::files
