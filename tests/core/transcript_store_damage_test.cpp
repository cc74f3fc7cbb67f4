// Damaged history files as the store wrote them, opened as at launch: the opening ends, the file
// is moved aside byte for byte, and the rows SQLite's recovery finds are kept, each one byte for
// byte what it was, while no row whose values changed is kept.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FileModes.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "store_test_support.hpp"
#include "transcripts/recovery.hpp"

// Named: the test files of this folder may be compiled as one.
namespace transcript_store_damage_test {

namespace fs = std::filesystem;
using parlowen::testsupport::readFile;
using parlowen::testsupport::writeFile;
using quorvale::core::TranscriptStore;

constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();

// Every row of the table, by id: its values quoted by SQLite, so a text and a blob of the same
// bytes, or 5 and '5', differ. Read from the table alone, as the rows lie in it.
std::map<std::int64_t, std::string> rowsOf(const std::string& path) {
    std::map<std::int64_t, std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id, quote(text) || ',' || quote(created_at) || ',' ||"
                                 " quote(duration_ms) || ',' || quote(model_name) || ',' ||"
                                 " quote(word_count) FROM transcripts NOT INDEXED",
                                 -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    int rc = SQLITE_OK;
    while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
        rows[sqlite3_column_int64(stmt, 0)] =
            std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// What an opening in a child process reported: its outcome in a few lines, or why it gave none.
struct ChildReport {
    bool ended = false;
    std::string text;
};

// Runs create_or_recover on `path` in a child process, then the History page's first reads (a
// file too large to check whole at opening is checked before them), allowed `bound` to end: an
// opening that hangs is killed and shows as a failure, not as a stuck test.
ChildReport openInChild(const std::string& path, std::chrono::seconds bound) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {false, "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {false, "fork failed"};
    if (child == 0) {
        ::close(pipe[0]);
        std::string report;
        try {
            const auto opening = TranscriptStore::create_or_recover(path);
            opening.store->get_history(20, 0);
            opening.store->get_count();
            const auto moved =
                opening.moved_aside_to ? opening.moved_aside_to : opening.store->take_moved_aside();
            const auto salvaged =
                opening.salvaged ? opening.salvaged : opening.store->take_salvaged();
            report = "moved " + moved.value_or("") + "\n";
            if (salvaged) {
                report += "kept " + std::to_string(salvaged->kept) + " unreadable " +
                          std::to_string(salvaged->unreadable) + "\n";
            }
        } catch (const std::exception& e) {
            report = std::string("failed: ") + e.what() + "\n";
        }
        [[maybe_unused]] const auto written = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    // Waits for the child's end itself, through a descriptor that reads ready once it exited.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ready{exited, POLLIN, 0};
    const int polled =
        exited < 0 ? -1
                   : ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
    ChildReport report;
    report.ended = polled == 1;
    if (!report.ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (exited >= 0) ::close(exited);
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.text.append(buffer, n);
    ::close(pipe[0]);
    if (polled < 0) report.text = std::string("could not wait: ") + std::strerror(errno);
    return report;
}

// The b-tree pages of a file, read as SQLite lays them out.
class Pages {
  public:
    explicit Pages(std::string bytes) : bytes_(std::move(bytes)) {
        size_ = u16(16) == 1 ? 65536 : u16(16);
    }
    std::size_t size() const { return size_; }
    std::string& bytes() { return bytes_; }
    std::size_t start(std::uint32_t page) const { return (page - 1) * size_; }
    // Where the b-tree header of a page starts: page 1 holds the file's header first.
    std::size_t header(std::uint32_t page) const { return start(page) + (page == 1 ? 100 : 0); }
    unsigned char type(std::uint32_t page) const { return byte(header(page)); }
    bool interior(std::uint32_t page) const { return type(page) == 0x05; }
    std::uint32_t cells(std::uint32_t page) const { return u16(header(page) + 3); }
    // The offset in the file of a page's cell number i.
    std::size_t cell(std::uint32_t page, std::uint32_t i) const {
        const std::size_t pointers = header(page) + (interior(page) ? 12 : 8);
        return start(page) + u16(pointers + 2 * i);
    }
    // The children of an interior table page, left to right.
    std::vector<std::uint32_t> children(std::uint32_t page) const {
        std::vector<std::uint32_t> pages;
        for (std::uint32_t i = 0; i < cells(page); ++i) pages.push_back(u32(cell(page, i)));
        pages.push_back(u32(header(page) + 8));
        return pages;
    }
    // The leaves under `page`, left to right.
    std::vector<std::uint32_t> leaves(std::uint32_t page) const {
        if (!interior(page)) return {page};
        std::vector<std::uint32_t> all;
        for (const std::uint32_t child : children(page)) {
            const auto under = leaves(child);
            all.insert(all.end(), under.begin(), under.end());
        }
        return all;
    }
    // A varint at `at`; `at` moves past it.
    std::uint64_t varint(std::size_t& at) const {
        std::uint64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            const unsigned char b = byte(at++);
            if (i == 8) return (value << 8) | b;
            value = (value << 7) | (b & 0x7f);
            if ((b & 0x80) == 0) break;
        }
        return value;
    }
    // The cell of a table leaf that holds row `id`: where its payload starts, and its size.
    std::pair<std::size_t, std::uint64_t> payloadOf(std::uint32_t leaf, std::int64_t id) const {
        for (std::uint32_t i = 0; i < cells(leaf); ++i) {
            std::size_t at = cell(leaf, i);
            const std::uint64_t size = varint(at);
            if (static_cast<std::int64_t>(varint(at)) == id) return {at, size};
        }
        ADD_FAILURE() << "no row " << id << " on page " << leaf;
        return {0, 0};
    }
    // The first overflow page of a row's payload, as SQLite splits it on a table leaf.
    std::uint32_t firstOverflow(std::uint32_t leaf, std::int64_t id) const {
        const auto [at, size] = payloadOf(leaf, id);
        const std::uint64_t usable = size_ - byte(20);
        const std::uint64_t most = usable - 35;
        const std::uint64_t least = (usable - 12) * 32 / 255 - 23;
        if (size <= most) return 0;
        std::uint64_t local = least + (size - least) % (usable - 4);
        if (local > most) local = least;
        return u32(at + local);
    }
    unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(bytes_.at(at)); }
    unsigned u16(std::size_t at) const { return byte(at) << 8 | byte(at + 1); }
    std::uint32_t u32(std::size_t at) const {
        return std::uint32_t{byte(at)} << 24 | std::uint32_t{byte(at + 1)} << 16 |
               std::uint32_t{byte(at + 2)} << 8 | byte(at + 3);
    }
    // Big-endian, as SQLite writes its numbers.
    void setU16(std::size_t at, unsigned value) {
        bytes_.at(at) = static_cast<char>(value >> 8);
        bytes_.at(at + 1) = static_cast<char>(value & 0xff);
    }
    void setU32(std::size_t at, std::uint32_t value) {
        setU16(at, value >> 16);
        setU16(at + 2, value & 0xffff);
    }

  private:
    std::string bytes_;
    std::size_t size_;
};

std::uint32_t rootOf(const std::string& path, const std::string& name) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       ("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'").c_str(),
                       -1, &stmt, nullptr);
    const std::uint32_t root = sqlite3_step(stmt) == SQLITE_ROW
                                   ? static_cast<std::uint32_t>(sqlite3_column_int(stmt, 0))
                                   : 0;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return root;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Damage done to the bytes of a file, knowing the root page of its table.
using Damage = std::function<void(Pages& file, std::uint32_t root)>;

void overwrite(Pages& file, std::size_t from, std::size_t to, const std::string& with) {
    ASSERT_LE(to, file.bytes().size());
    file.bytes().replace(from, to - from, with.substr(0, to - from));
}

Damage cutBy(std::size_t bytes) {
    return [=](Pages& file, std::uint32_t) { file.bytes().resize(file.bytes().size() - bytes); };
}
Damage cutByPages(double pages) {
    return [=](Pages& file, std::uint32_t) {
        file.bytes().resize(file.bytes().size() - static_cast<std::size_t>(pages * file.size()));
    };
}
Damage page1(std::size_t from, char fill, bool random) {
    return [=](Pages& file, std::uint32_t) {
        const std::size_t size = file.size() - from;
        overwrite(file, from, file.size(), random ? randomBytes(size, 1) : std::string(size, fill));
    };
}
Damage pageSizeField(unsigned value) {
    return [=](Pages& file, std::uint32_t) {
        file.setU16(16, value);
    };
}
Damage rootPage(bool random) {
    return [=](Pages& file, std::uint32_t root) {
        ASSERT_TRUE(file.interior(root)) << "the table's root is a leaf";
        overwrite(file, file.start(root), file.start(root + 1),
                  random ? randomBytes(file.size(), 2) : std::string(file.size(), '\0'));
    };
}
// The leaf in the middle of the table's leaves.
std::uint32_t middleLeaf(const Pages& file, std::uint32_t root) {
    const auto leaves = file.leaves(root);
    return leaves[leaves.size() / 2];
}
Damage cellPointersRandom() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = middleLeaf(file, root);
        const std::size_t from = file.header(leaf) + 8;
        overwrite(file, from, from + 2 * file.cells(leaf), randomBytes(2 * file.cells(leaf), 3));
    };
}
Damage leafContentRandom() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = middleLeaf(file, root);
        const std::size_t from = file.start(leaf) + file.u16(file.header(leaf) + 5);
        overwrite(file, from, file.start(leaf + 1), randomBytes(file.start(leaf + 1) - from, 4));
    };
}
Damage nonRootInteriorZeroed() {
    return [](Pages& file, std::uint32_t root) {
        const auto children = file.children(root);
        const std::uint32_t interior = children[children.size() / 2];
        ASSERT_TRUE(file.interior(interior)) << "the tree is too shallow";
        overwrite(file, file.start(interior), file.start(interior + 1),
                  std::string(file.size(), '\0'));
    };
}
// The size of row 1's record header, its first byte: the row reads wrong, the table counts it.
Damage rowOneHeaderSize() {
    return [](Pages& file, std::uint32_t root) {
        const std::size_t at = file.payloadOf(file.leaves(root).front(), 1).first;
        file.bytes()[at] = static_cast<char>(file.byte(at) + 3);
    };
}
Damage rowOneFirstOverflowZeroed() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t page = file.firstOverflow(file.leaves(root).front(), 1);
        ASSERT_NE(page, 0u) << "row 1 does not overflow";
        overwrite(file, file.start(page), file.start(page + 1), std::string(file.size(), '\0'));
    };
}
// Random bytes over the values of the first row of the middle leaf past its text: its record
// still reads, with a date, a duration, a model and a word count of the right types, changed.
Damage oneRowsValuesRandom() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = middleLeaf(file, root);
        std::size_t at = file.cell(leaf, 0);
        file.varint(at);
        const auto id = static_cast<std::int64_t>(file.varint(at));
        const auto [payload, size] = file.payloadOf(leaf, id);
        std::size_t types = payload;
        const std::uint64_t headerSize = file.varint(types);
        file.varint(types);  // the id, stored as NULL
        const std::uint64_t textType = file.varint(types);
        const std::size_t from = payload + headerSize + (textType - 13) / 2;
        overwrite(file, from, payload + size, randomBytes(payload + size - from, 5));
    };
}

// A copy of the middle leaf on a page of its own past the others, counted in the header, as an
// old version of a page may lie: its rows are found twice, in the table and among the pages of no
// table.
Damage leafCopiedOnAPageOfItsOwn() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = middleLeaf(file, root);
        file.bytes() += file.bytes().substr(file.start(leaf), file.size());
        file.setU32(28, file.u32(28) + 1);
    };
}
// Every child pointer of the table's root, and of a chain of interior pages added past the
// others, leads to the next page of the chain, and those of its last page to one leaf: each page
// is there once, but a walk of the tree meets that leaf some 500^5 times. The other leaves belong
// to no tree.
Damage oneSharedChild() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = middleLeaf(file, root);
        const std::size_t size = file.size();
        constexpr int kLevels = 5;
        const auto first = static_cast<std::uint32_t>(file.bytes().size() / size) + 1;
        for (std::uint32_t i = 0; i < file.cells(root); ++i) file.setU32(file.cell(root, i), first);
        file.setU32(file.header(root) + 8, first);
        for (int level = 0; level < kLevels; ++level) {
            const std::uint32_t child = level + 1 < kLevels ? first + level + 1 : leaf;
            const std::size_t page = file.bytes().size();
            file.bytes().append(size, '\0');
            // Cells of 4 bytes of child and a key of 2 bytes, keys 1 to 500, from the page's end.
            constexpr unsigned kCells = 500;
            file.bytes()[page] = 0x05;
            file.setU16(page + 3, kCells);
            file.setU16(page + 5, static_cast<unsigned>(size - 6 * kCells));
            file.setU32(page + 8, child);
            for (unsigned i = 0; i < kCells; ++i) {
                const std::size_t cell = size - 6 * (i + 1);
                file.setU16(page + 12 + 2 * i, static_cast<unsigned>(cell));
                file.setU32(page + cell, child);
                file.bytes()[page + cell + 4] = static_cast<char>(0x80 | ((i + 1) >> 7));
                file.bytes()[page + cell + 5] = static_cast<char>((i + 1) & 0x7f);
            }
        }
        file.setU32(28, static_cast<std::uint32_t>(file.bytes().size() / size));
    };
}
Damage lastLeafZeroed() {
    return [](Pages& file, std::uint32_t root) {
        const std::uint32_t leaf = file.leaves(root).back();
        overwrite(file, file.start(leaf), file.start(leaf + 1), std::string(file.size(), '\0'));
    };
}

// The histories the cases start from, each written once by the store.
enum class History { plain, longFirst, nearTheLastId, laterColumn, large, idsAtBothEnds };

struct Case {
    const char* name;
    History history;
    Damage damage;
    // At least this many rows are kept: those SQLite 3.40.1's ".recover" finds in the same file
    // as they were written.
    std::int64_t atLeast;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Saves `rows` dictations through the store, each with a duration and a model.
void save(TranscriptStore& store, int rows, int from) {
    for (int i = from; i < from + rows; ++i) {
        store.add_transcript(
            "dictation number " + std::to_string(i) + " says a few words", 1000 + i,
            i % 2 == 0 ? std::optional<std::string>("ggml-base.bin") : std::nullopt);
    }
}

// A history of 200 dictations (9,400 long ones for `large`, 50 for `idsAtBothEnds`: ids 1 and
// the 49 last there are), written by the store, in a folder shared by the cases of one run.
std::string historyFile(History history) {
    static const testsupport::TempDir folder;
    const std::string path = folder.file("history-" + std::to_string(int(history)) + ".db");
    if (fs::exists(path)) return path;
    const std::string writing = path + ".writing";
    {
        const auto store = TranscriptStore::create(writing);
        switch (history) {
            case History::plain:
            case History::laterColumn:
                save(*store, 200, 1);
                break;
            case History::longFirst:
                // The first dictation spans pages of its own.
                store->add_transcript(
                    "a long first dictation" + std::string(12000, 'x') + " ends here", 60000,
                    "ggml-base.bin");
                save(*store, 199, 2);
                break;
            case History::nearTheLastId:
                testsupport::rawExec(writing,
                                     "INSERT INTO sqlite_sequence (name, seq) VALUES"
                                     " ('transcripts', " +
                                         std::to_string(kLastId - 200) + ")");
                save(*store, 200, 1);
                break;
            case History::idsAtBothEnds:
                save(*store, 1, 1);
                testsupport::rawExec(
                    writing, "UPDATE sqlite_sequence SET seq = " + std::to_string(kLastId - 49) +
                                 " WHERE name = 'transcripts'");
                save(*store, 49, 2);
                break;
            case History::large:
                // Too many to save one by one in reasonable time: the store's own table, filled
                // in one transaction with rows as the store writes them.
                testsupport::rawExec(
                    writing,
                    "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                    " WHERE i < 9400) INSERT INTO transcripts (text, created_at, duration_ms,"
                    " model_name, word_count) SELECT 'dictation number ' || i || ' ' ||"
                    " hex(randomblob(1970)), strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', '+' ||"
                    " i || ' minutes'), 1000 + i, 'ggml-base.bin', 4 FROM n; COMMIT;");
                break;
        }
    }
    // Set on half the rows: their records hold seven fields, the others' six.
    if (history == History::laterColumn)
        testsupport::rawExec(writing,
                             "ALTER TABLE transcripts ADD COLUMN language TEXT;"
                             " UPDATE transcripts SET language = 'en' WHERE id % 2 = 0");
    fs::rename(writing, path);
    return path;
}

const Case kCases[] = {
    // The last page is a table leaf of 42 rows: the recovery reads whole pages only.
    {"cut by 1 byte", History::plain, cutBy(1), 158},
    {"cut by half a page", History::plain, cutByPages(0.5), 158},
    {"cut by one page", History::plain, cutByPages(1), 158},
    {"cut to half its length", History::plain,
     [](Pages& file, std::uint32_t) { file.bytes().resize(file.bytes().size() / 2); }, 53},
    {"page 1's b-tree zeroed", History::plain, page1(100, '\0', false), 200},
    {"page 1's b-tree random", History::plain, page1(100, '\0', true), 200},
    {"page 1 zeroed", History::plain, page1(0, '\0', false), 200},
    {"page size field 512", History::plain, pageSizeField(512), 200},
    {"page size field 8192", History::plain, pageSizeField(8192), 200},
    {"page size field odd", History::plain, pageSizeField(4097), 200},
    {"the table's root page zeroed", History::plain, rootPage(false), 200},
    {"the table's root page random", History::plain, rootPage(true), 200},
    // The leaf in the middle holds 52 rows.
    {"a leaf's cell pointer array random", History::plain, cellPointersRandom(), 148},
    {"a table with a column more", History::laterColumn, [](Pages&, std::uint32_t) {}, 200},
    // No table is known: each row is taken by its first six fields.
    {"a table with a column more, page 1 zeroed", History::laterColumn, page1(0, '\0', false), 200},
    {"row 1's record header size changed", History::plain, rowOneHeaderSize(), 199},
    {"a long first dictation's first overflow page zeroed", History::longFirst,
     rowOneFirstOverflowZeroed(), 199},
    // The last leaf holds 10 rows, the last at the largest id there is.
    {"ids up to the last one, the last leaf zeroed", History::nearTheLastId, lastLeafZeroed(), 190},
    // Its 52 rows changed: none of them may be kept.
    {"random bytes in a leaf's content", History::plain, leafContentRandom(), 148},
    // The file found damaged by its last leaf, zeroed; one row's values changed in the middle.
    {"random bytes over one row's values, the last leaf zeroed", History::plain,
     [](Pages& file, std::uint32_t root) {
         oneRowsValuesRandom()(file, root);
         lastLeafZeroed()(file, root);
     },
     157},
    {"a leaf found twice", History::plain, leafCopiedOnAPageOfItsOwn(), 200},
    {"ids 1 and the last one, page 1's b-tree zeroed", History::idsAtBothEnds,
     page1(100, '\0', false), 50},
    {"interior pages all pointing at one shared child", History::plain, oneSharedChild(), 200},
    {"a non-root interior page zeroed in 37 MiB", History::large, nonRootInteriorZeroed(), 9400},
};

class DamagedStoreFileTest : public ::testing::TestWithParam<Case> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

// The opening ends, the damaged file is moved aside as it was, and every row kept in the new
// history is one of the file's rows as the store wrote it, under its id (or a free one, for the
// row at the largest id there is).
TEST_P(DamagedStoreFileTest, KeepsWhatRecoveryFindsAndNothingChanged) {
    const Case& c = GetParam();
    const std::string original = historyFile(c.history);
    if (HasFatalFailure()) return;
    const std::map<std::int64_t, std::string> written = rowsOf(original);
    Pages file(readFile(original));
    c.damage(file, rootOf(original, "transcripts"));
    if (HasFatalFailure()) return;
    writeFile(path, file.bytes());

    const ChildReport report = openInChild(path, std::chrono::seconds(120));
    ASSERT_TRUE(report.ended) << "the opening did not end: " << report.text;
    std::printf("[ figures  ] %s: %s", c.name, report.text.c_str());
    std::int64_t kept = -1;
    std::int64_t unreadable = -1;
    // "kept N unreadable M"
    if (const auto at = report.text.find("kept "); at != std::string::npos) {
        const char* end = report.text.data() + report.text.size();
        const auto first = std::from_chars(report.text.data() + at + 5, end, kept);
        constexpr std::string_view kBetween = " unreadable ";
        if (first.ec == std::errc{} &&
            std::string_view(first.ptr, static_cast<std::size_t>(end - first.ptr))
                .starts_with(kBetween))
            std::from_chars(first.ptr + kBetween.size(), end, unreadable);
    }
    ASSERT_GE(kept, 0) << report.text;
    EXPECT_GE(kept, c.atLeast) << report.text;
    EXPECT_GE(unreadable, 0);

    const std::string moved = report.text.substr(6, report.text.find('\n') - 6);
    ASSERT_FALSE(moved.empty()) << report.text;
    EXPECT_TRUE(readFile(moved) == file.bytes()) << "the moved file differs";
    const std::map<std::int64_t, std::string> copied = rowsOf(path);
    EXPECT_EQ(static_cast<std::int64_t>(copied.size()), kept);
    // A row under an id the file did not hold is one whose own id the copy lacks, each once.
    std::multiset<std::string> elsewhere;
    for (const auto& [id, row] : written)
        if (!copied.contains(id)) elsewhere.insert(row);
    std::int64_t changed = 0;
    for (const auto& [id, row] : copied) {
        const auto was = written.find(id);
        const auto moved = was == written.end() ? elsewhere.find(row) : elsewhere.end();
        if (moved != elsewhere.end()) {
            elsewhere.erase(moved);
        } else if (was == written.end() || was->second != row) {
            if (++changed <= 3) ADD_FAILURE() << "row " << id << " is not as written: " << row;
        }
    }
    EXPECT_EQ(changed, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStoreFileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// A save that landed in the new store before the copy keeps its id; the copied row of the same id
// takes the next one after all the others, and every other row keeps its own.
TEST(TranscriptStoreSalvageTest, ACopiedIdNeverClashesWithASavedOne) {
    const std::string original = historyFile(History::plain);
    if (HasFatalFailure()) return;
    const std::map<std::int64_t, std::string> written = rowsOf(original);
    const testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    const std::int64_t saved =
        TranscriptStore::create(path)->add_transcript("saved first", 1200, std::nullopt).id;
    ASSERT_EQ(saved, 1);

    sqlite3* into = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &into), SQLITE_OK);
    const auto outcome =
        quorvale::core::detail::salvageRows(original, into, dir.file("transcripts.db-recovery"));
    sqlite3_close(into);
    ASSERT_TRUE(outcome.counts.has_value());
    EXPECT_FALSE(outcome.again);
    EXPECT_EQ(outcome.counts->kept, 200);
    EXPECT_EQ(outcome.counts->unreadable, 0);

    const std::map<std::int64_t, std::string> copied = rowsOf(path);
    ASSERT_TRUE(copied.contains(1));
    EXPECT_TRUE(copied.at(1).starts_with("'saved first',")) << copied.at(1);
    std::map<std::int64_t, std::string> expected = written;
    expected[201] = expected[1];
    expected[1] = copied.at(1);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(TranscriptStore::create(path)->add_transcript("next", std::nullopt, std::nullopt).id,
              202);
}

// A copied row whose own id is taken, by a save that landed first or as the largest id there is
// (no save could follow a row there), takes a free one: with the ids below the largest taken up
// to the end, the first free one from 1 up. Every other row keeps its id, and the next save lands.
TEST(TranscriptStoreSalvageTest, ARowWhoseIdIsTakenGetsAFreeOneBelowTheLargest) {
    struct Case {
        const char* name;
        bool savedFirst;
        // The ids of the file's rows that the copy gave another, and the one it gave.
        std::map<std::int64_t, std::int64_t> movedTo;
    };
    const Case cases[] = {
        {"a row at the largest id", false, {{kLastId, 2}}},
        {"and a save at id 1", true, {{1, 2}, {kLastId, 3}}},
    };
    const std::string original = historyFile(History::idsAtBothEnds);
    if (HasFatalFailure()) return;
    const std::map<std::int64_t, std::string> written = rowsOf(original);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        std::map<std::int64_t, std::string> expected = written;
        for (const auto& [from, to] : c.movedTo) expected.erase(from);
        for (const auto& [from, to] : c.movedTo) expected[to] = written.at(from);
        const auto store = TranscriptStore::create(path);
        if (c.savedFirst) {
            ASSERT_EQ(store->add_transcript("saved first", 1200, std::nullopt).id, 1);
            expected[1] = rowsOf(path).at(1);
        }

        sqlite3* into = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &into), SQLITE_OK);
        const auto outcome = quorvale::core::detail::salvageRows(
            original, into, dir.file("transcripts.db-recovery"));
        sqlite3_close(into);
        ASSERT_TRUE(outcome.counts.has_value());
        EXPECT_EQ(outcome.counts->kept, 50);
        EXPECT_EQ(outcome.counts->unreadable, 0);
        EXPECT_EQ(rowsOf(path), expected);
        EXPECT_EQ(store->add_transcript("next", std::nullopt, std::nullopt).id, kLastId);
    }
}

// The folder the copy is made in serves only as a folder of regular files: a symbolic link
// planted at its name, or in it, is not followed, nothing it leads to is touched, and the copy
// waits for a later try.
TEST(TranscriptStoreSalvageTest, ALinkPlantedAtTheRecoveryFolderIsNotFollowed) {
    const std::string original = historyFile(History::plain);
    if (HasFatalFailure()) return;
    for (const bool inTheFolder : {false, true}) {
        SCOPED_TRACE(inTheFolder ? "in the folder" : "at its name");
        const testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        TranscriptStore::create(path);
        const fs::path elsewhere = dir.file("elsewhere");
        fs::create_directory(elsewhere);
        writeFile((elsewhere / "recovered.db").string(), "not ours");
        const std::string folder = dir.file("transcripts.db-recovery");
        if (inTheFolder) {
            fs::create_directory(folder);
            fs::create_symlink(elsewhere / "recovered.db", fs::path(folder) / "recovered.db");
        } else {
            fs::create_directory_symlink(elsewhere, folder);
        }

        sqlite3* into = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &into), SQLITE_OK);
        const auto outcome = quorvale::core::detail::salvageRows(original, into, folder);
        sqlite3_close(into);
        EXPECT_FALSE(outcome.counts.has_value());
        EXPECT_TRUE(outcome.again);
        EXPECT_EQ(readFile((elsewhere / "recovered.db").string()), "not ours");
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
        EXPECT_TRUE(rowsOf(path).empty());
    }
}

// A companion that is not a file (a FIFO where the WAL would be) holds nothing to play back: the
// rows come from the file itself, and nothing waits for a writer that never comes.
TEST(TranscriptStoreSalvageTest, ACompanionThatIsNotAFileIsPassedOver) {
    const std::string original = historyFile(History::plain);
    if (HasFatalFailure()) return;
    const testsupport::TempDir dir;
    const std::string moved = dir.file("transcripts-unreadable.db");
    writeFile(moved, readFile(original));
    ASSERT_EQ(::mkfifo((moved + "-wal").c_str(), 0600), 0) << std::strerror(errno);
    const std::string path = dir.file("transcripts.db");
    TranscriptStore::create(path);

    const std::string report = testsupport::reportWithin(std::chrono::seconds(120), [&] {
        sqlite3* into = nullptr;
        sqlite3_open(path.c_str(), &into);
        const auto outcome =
            quorvale::core::detail::salvageRows(moved, into, dir.file("transcripts.db-recovery"));
        sqlite3_close(into);
        if (!outcome.counts) return std::string(outcome.again ? "again" : "nothing");
        return "kept " + std::to_string(outcome.counts->kept) + " unreadable " +
               std::to_string(outcome.counts->unreadable);
    });
    EXPECT_EQ(report, "kept 200 unreadable 0");
}

}  // namespace transcript_store_damage_test
