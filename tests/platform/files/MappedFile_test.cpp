#include "files/MappedFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace platform::files {
namespace {

namespace fs = std::filesystem;

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mapped-file-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Pages of the view that are in memory.
std::size_t residentPages(std::span<const std::byte> view) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((view.size() + page - 1) / page);
    if (::mincore(const_cast<std::byte*>(view.data()), view.size(), flags.data()) != 0) return 0;
    std::size_t resident = 0;
    for (unsigned char f : flags) resident += f & 1;
    return resident;
}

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
