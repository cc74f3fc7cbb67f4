/*
 * Tests for DebugLogger and CoreLogReceiver: each record is written as one bracketed line, read
 * back into entries, rotated past a size limit, cleared, and restarted empty for each new logger.
 * The fixture gives every logger a temporary folder, in-memory defaults and a clock that returns
 * `now_`, so each expected line carries the same stamp. The hand-written `splitLine` scanner is
 * checked against a regular expression, both on listed tricky lines and on seeded random ones. The
 * last test maps the core's log levels through CoreLogReceiver to printed text and logged entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "TempDir.hpp"
#include "logging/CoreLogReceiver.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"

using namespace parlowen;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The fixed instant the fixture's clock returns; every expected line shows it in UTC with a
// millisecond fraction and a trailing Z.
const auto kMoment = sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 9ms;

class DebugLoggerTest : public ::testing::Test {
  protected:
    // With `enabled` false the key is left unset, and the first test shows an unset key leaves
    // logging off; the clock lambda reads `now_` on each call, so a test could move time by
    // assigning it.
    std::unique_ptr<DebugLogger> makeLogger(bool enabled = true) {
        if (enabled) defaults_->setBool(DebugLogger::kEnabledKey, true);
        return std::make_unique<DebugLogger>(folder_, defaults_, [this] { return now_; });
    }
    // Binary mode keeps "\r\n" and raw bytes as they are on disk, so the comparisons see exactly
    // what the logger wrote.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const fs::path& p, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the next call.
        std::ofstream(p, std::ios::binary) << text;
    }

    testsupport::TempDir dir_;
    // Not created here; the logger makes this folder itself, and a later test checks its
    // permissions.
    fs::path folder_ = dir_.path() / "quorvale";
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults_ =
        std::make_shared<platform::settings::InMemoryDefaults>();
    system_clock::time_point now_ = kMoment;
};

TEST_F(DebugLoggerTest, NothingIsWrittenWhileLoggingIsOff) {
    auto logger = makeLogger(false);
    // Even the most severe level is dropped while the key is off, and no file is created at all.
    for (int i = 0; i < 20; ++i) logger->log(DebugLogLevel::error, "Audio", "x");
    logger->flush();
    EXPECT_FALSE(fs::exists(logger->logFileURL()));
    EXPECT_TRUE(logger->readEntries().empty());
}

TEST_F(DebugLoggerTest, OneRecordIsOneLineAndReadsBackAsAnEntry) {
    auto logger = makeLogger();
    logger->log(DebugLogLevel::warning, "Audio", "x");
    logger->log(DebugLogLevel::info, "Hotkey", "two\nlines\r\nand a\u2028separator");
    // The invalid byte 0xff comes out as U+FFFD in the file.
    logger->log(DebugLogLevel::debug, "Core/db", std::string("bad \xff byte"));
    logger->flush();
    EXPECT_EQ(
        read(logger->logFileURL()),
        "[2024-03-05T06:07:08.009Z] [WARNING] [Audio] x\n"
        "[2024-03-05T06:07:08.009Z] [INFO] [Hotkey] two\\nlines\\r\\nand a\\u{2028}separator\n"
        "[2024-03-05T06:07:08.009Z] [DEBUG] [Core/db] bad \uFFFD byte\n");
    const auto entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 3u);
    // The id joins stamp, level, category and message with '|'.
    EXPECT_EQ(entries[0].id, "2024-03-05T06:07:08.009Z|WARNING|Audio|x");
    EXPECT_EQ(entries[0].timestamp, kMoment);
    EXPECT_EQ(entries[0].level, DebugLogLevel::warning);
    EXPECT_EQ(entries[0].category, "Audio");
    EXPECT_EQ(entries[1].message, "two\\nlines\\r\\nand a\\u{2028}separator");
    EXPECT_EQ(entries[2].category, "Core/db");
}

TEST_F(DebugLoggerTest, ReadingBackSkipsLinesThatDoNotParse) {
    // Only the first and last lines parse: a non-timestamp, an unknown level, an empty message, a
    // day that does not exist, a stamp without fraction and a line without brackets are all
    // dropped.
    const std::string text =
        "[2024-03-05T06:07:08.009Z] [INFO] [A] kept\n"
        "[yesterday] [INFO] [A] bad time\n"
        "[2024-03-05T06:07:08.009Z] [TRACE] [A] unknown level\n"
        "[2024-03-05T06:07:08.009Z] [INFO] [A] \n"
        "[2024-02-30T06:07:08.009Z] [INFO] [A] no such day\n"
        "[2024-03-05T06:07:08Z] [INFO] [A] no fraction\n"
        "continuation of an old multi-line message\n"
        "[2024-03-05T08:07:08.5+02:00] [ERROR] [B] offset [with] brackets\n";
    const auto entries = DebugLogger::parse(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "kept");
    EXPECT_EQ(entries[1].message, "offset [with] brackets");
    // The offset is applied: 08:07:08.5 at +02:00 is 06:07:08.500 UTC; brackets inside the message
    // stay, since only the first three bracketed fields are split off.
    EXPECT_EQ(entries[1].timestamp, sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 500ms);
}

// The line shape as a regular expression, the reference the hand-written scanner must agree
// with on every line: same lines accepted, same four fields.
std::optional<DebugLogger::LineFields> splitLineByRegex(std::string_view line) {
    // The lazy groups end the stamp and category at the first "] " that still lets the rest match;
    // \w+ takes ASCII word characters only, and .+ needs a non-empty message without line
    // terminators.
    static const std::regex pattern(R"(\[(.+?)\] \[(\w+)\] \[(.+?)\] (.+))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(line.begin(), line.end(), m, pattern)) return std::nullopt;
    const auto view = [&](int i) {
        // Each group holds at least one character, so dereferencing its start is valid and the
        // view points into `line` itself.
        return std::string_view(&*m[i].first, static_cast<size_t>(m[i].length()));
    };
    return DebugLogger::LineFields{view(1), view(2), view(3), view(4)};
}

void expectSameSplit(std::string_view line) {
    const auto expected = splitLineByRegex(line);
    const auto actual = DebugLogger::splitLine(line);
    // An ASSERT here keeps the field checks below from reading an empty optional; PrintToString
    // shows escapes and NULs in the failing line.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << testing::PrintToString(line);
    if (!expected) return;
    EXPECT_EQ(actual->stamp, expected->stamp) << testing::PrintToString(line);
    EXPECT_EQ(actual->level, expected->level) << testing::PrintToString(line);
    EXPECT_EQ(actual->category, expected->category) << testing::PrintToString(line);
    EXPECT_EQ(actual->message, expected->message) << testing::PrintToString(line);
}

TEST(DebugLoggerLineSplit, AgreesWithTheRegularExpressionOnTrickyLines) {
    using namespace std::string_view_literals;
    // The sv literals keep embedded NUL characters that a plain C string would cut off.
    const std::string_view lines[] = {
        "[2024-03-05T06:07:08.009Z] [INFO] [Audio] plain",
        "[t] [L] [c] m",
        "[t [x]] [INFO] [c] nested bracket in the stamp",
        "[t] [x] [INFO] [c] \"] [\" in the stamp, level not a word",
        "[t] [a] [b] [INFO] [c] m",
        "[t] [INFO] [c] [d] m",
        "[t] [INFO] [c [d]] m",
        "[t] [INFO] [c]] m",
        "[t] [INFO] [c] ] [msg] [x] y",
        "[t] [INFO] [c] ",
        "[t] [INFO] [c]  ",
        "[t] [INFO] [c] [",
        "[t] [INFO] [] ] m",
        "[t] [INFO] [] m",
        "[] [INFO] [c] m",
        "[]] [INFO] [c] m",
        "[t] [] [c] m",
        "[t] [IN FO] [c] m",
        "[t] [IN-FO] [c] m",
        "[t] [_9aZ] [c] m",
        "[t] [INFO][c] m",
        "[t][INFO] [c] m",
        "[t] [INFO] [c]m",
        "[t]  [INFO] [c] m",
        " [t] [INFO] [c] m",
        "[",
        "[]",
        "[] [",
        "[t] [INFO] [",
        "[t] [INFO] [c",
        "[t] [INFO] [c]",
        "[t] [INFO] [c] m\r",
        "[t] [INFO] [c\r] m",
        "[t] [INFO] [c] m\nnext",
        "[t\v] [INFO] [c\f] m\x85",
        "[t] [INFO] [c] nul\0inside"sv,
        "[t\0] [INFO] [\0] \0"sv,
        "[2024-03-05T06:07:08.009Z] [INFO] [Aüdio] ünïcödé ✓ \u2028 sep",
        "[t] [ÏNFO] [c] m",
        "[t] [INFOé] [c] m",
        "[\xff] [INFO] [\xc3] \x80",
        "[t] [INFO] [c] [t] [INFO] [c] m",
        "[[[[] [x] [[] ]",
        "[] [] [] [] [] [] []",
        "[a] [b] [c] [d] [e] [f]",
        "[a] [b] [c] ] ] [d] [e] f",
        "",
    };
    for (std::string_view line : lines) expectSameSplit(line);
}

TEST(DebugLoggerLineSplit, AgreesWithTheRegularExpressionOnGeneratedLines) {
    // Lines glued from the pieces the scanner looks at, in random order, seeded.
    const std::string_view pieces[] = {"[", "]", " ", "] [", "] ", "a", "_", "INFO", "-", "é"};
    // A fixed seed gives the same 20000 lines on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 14);
    for (int n = 0; n < 20000; ++n) {
        // Every line starts with "[" so most of them come close to the accepted shape.
        std::string line = "[";
        for (int i = length(rng); i > 0; --i) line += pieces[pick(rng)];
        expectSameSplit(line);
        // Stops at the first disagreement instead of reporting thousands.
        if (HasFatalFailure()) return;
    }
}

TEST_F(DebugLoggerTest, RotatesOnlyPastFiveMebibytesAndReadsRotatedLinesFirst) {
    auto logger = makeLogger();
    write(logger->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] stale\n");
    write(logger->logFileURL(), "");
    // At exactly the limit the next record is still appended; rotation happens only once the file
    // is already past it.
    fs::resize_file(logger->logFileURL(), DebugLogger::maxFileSize);  // exactly 5 MiB
    logger->log(DebugLogLevel::info, "New", "first");
    logger->flush();
    EXPECT_GT(fs::file_size(logger->logFileURL()), DebugLogger::maxFileSize) << "not rotated yet";
    // The current file is now past the limit, so this record first moves it over the stale rotated
    // file and then starts a new file.
    logger->log(DebugLogLevel::info, "New", "second");
    logger->flush();
    EXPECT_EQ(read(logger->logFileURL()), "[2024-03-05T06:07:08.009Z] [INFO] [New] second\n");
    EXPECT_GT(fs::file_size(logger->rotatedFileURL()), DebugLogger::maxFileSize);

    // A small known rotated file shows readEntries returning rotated lines before current ones.
    write(logger->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] one\n");
    auto entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "one");
    EXPECT_EQ(entries[1].message, "second");

    // With the current file gone, the rotated file alone is still read.
    fs::remove(logger->logFileURL());
    entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "one");
}

TEST_F(DebugLoggerTest, EveryLaunchStartsEmptyInAPrivateFolderAndClearRemovesBoth) {
    {
        auto first = makeLogger();
        for (int i = 0; i < 500; ++i) first->log(DebugLogLevel::info, "Order", std::to_string(i));
        // Read without calling flush, all 500 records still come back in order.
        const auto entries = first->readEntries();
        ASSERT_EQ(entries.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(entries[i].message, std::to_string(i));
        write(first->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] one\n");
    }
    auto second = makeLogger();
    EXPECT_FALSE(fs::exists(second->logFileURL()));
    EXPECT_FALSE(fs::exists(second->rotatedFileURL()));
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The folder is readable, writable and searchable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    second->log(DebugLogLevel::info, "A", "b");
    // A rotated file the logger did not write is removed by clear as well.
    write(second->rotatedFileURL(), "x\n");
    second->clear();
    EXPECT_FALSE(fs::exists(second->logFileURL()));
    EXPECT_FALSE(fs::exists(second->rotatedFileURL()));
}

TEST_F(DebugLoggerTest, CoreRecordsArePrintedAndLoggedUnderCoreCategory) {
    using quorvale::core::LogLevel;
    auto logger = makeLogger();
    std::ostringstream out;
    CoreLogReceiver receiver(*logger, out);
    // Trace is logged as debug; the printed line keeps the bare category while the entry gets the
    // "Core/" prefix.
    const struct {
        LogLevel level;
        const char* printed;
        DebugLogLevel logged;
    } table[] = {
        {LogLevel::Error, "[Core 🔴 ERROR] store: m\n", DebugLogLevel::error},
        {LogLevel::Warn, "[Core 🟡 WARN] store: m\n", DebugLogLevel::warning},
        {LogLevel::Info, "[Core 🔵 INFO] store: m\n", DebugLogLevel::info},
        {LogLevel::Debug, "[Core ⚪ DEBUG] store: m\n", DebugLogLevel::debug},
        {LogLevel::Trace, "[Core ⚫ TRACE] store: m\n", DebugLogLevel::debug},
    };
    for (const auto& row : table) {
        out.str("");
        // Clearing before each row leaves exactly one entry to read back.
        logger->clear();
        receiver.log(row.level, "store", "m");
        EXPECT_EQ(out.str(), row.printed);
        const auto entries = logger->readEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, row.logged);
        EXPECT_EQ(entries[0].category, "Core/store");
    }
    // Switching the key off on a live logger stops both the printed line and the entry, so the
    // setting takes effect on the very next record.
    defaults_->setBool(DebugLogger::kEnabledKey, false);
    out.str("");
    logger->clear();
    receiver.log(LogLevel::Error, "store", "m");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(logger->readEntries().empty());
}

}  // namespace
