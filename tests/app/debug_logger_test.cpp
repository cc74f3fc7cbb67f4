/*
 * Tests DebugLogger, the file logger. Each record is written as one escaped line with a
 * millisecond UTC timestamp, level and category, and parse reads such lines back into entries. The
 * log is rotated into a second file past maxFileSize, and both files are wiped when a logger is
 * constructed and by clear. The fixture injects a clock that returns now_, fixed at kMoment, so
 * written lines can be predicted exactly. It also shares an in-memory settings store whose enabled
 * key switches logging on and off. CoreLogReceiver is checked as the bridge that prints core
 * records to a stream and logs them under "Core/<module>".
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "CoreLogReceiver.hpp"
#include "DebugLogger.hpp"
#include "TempDir.hpp"
#include "settings/UserDefaults.hpp"

using namespace parlowen;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The fixed instant has nonzero seconds and milliseconds, so every field of the written timestamp
// shows in the output.
const auto kMoment = sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 9ms;

class DebugLoggerTest : public ::testing::Test {
  protected:
    // makeLogger(false) leaves the store untouched, so logging stays off. The clock lambda reads
    // now_ at each call, so a test could move time.
    std::unique_ptr<DebugLogger> makeLogger(bool enabled = true) {
        if (enabled) defaults_->setBool(DebugLogger::kEnabledKey, true);
        return std::make_unique<DebugLogger>(folder_, defaults_, [this] { return now_; });
    }
    // Reads in binary so that line endings and replaced bytes come back exactly as written.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    testsupport::TempDir dir_;
    fs::path folder_ = dir_.path() / "quorvale";
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults_ =
        std::make_shared<platform::settings::InMemoryDefaults>();
    system_clock::time_point now_ = kMoment;
};

TEST_F(DebugLoggerTest, NothingIsWrittenWhileLoggingIsOff) {
    auto logger = makeLogger(false);
    // Even error-level records are dropped while logging is off, and no file is created.
    for (int i = 0; i < 20; ++i) logger->log(DebugLogLevel::error, "Audio", "x");
    logger->flush();
    EXPECT_FALSE(fs::exists(logger->logFileURL()));
    EXPECT_TRUE(logger->readEntries().empty());
}

TEST_F(DebugLoggerTest, OneRecordIsOneLineAndReadsBackAsAnEntry) {
    auto logger = makeLogger();
    logger->log(DebugLogLevel::warning, "Audio", "x");
    // Line breaks and U+2028 are escaped, so each record stays on one line, and an invalid byte
    // becomes U+FFFD. When read back, the message keeps the escapes and does not restore the
    // breaks.
    logger->log(DebugLogLevel::info, "Hotkey", "two\nlines\r\nand a\u2028separator");
    logger->log(DebugLogLevel::debug, "Core/db", std::string("bad \xff byte"));
    logger->flush();
    EXPECT_EQ(
        read(logger->logFileURL()),
        "[2024-03-05T06:07:08.009Z] [WARNING] [Audio] x\n"
        "[2024-03-05T06:07:08.009Z] [INFO] [Hotkey] two\\nlines\\r\\nand a\\u{2028}separator\n"
        "[2024-03-05T06:07:08.009Z] [DEBUG] [Core/db] bad \uFFFD byte\n");
    const auto entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 3u);
    // The id joins timestamp, level, category and message with '|'.
    EXPECT_EQ(entries[0].id, "2024-03-05T06:07:08.009Z|WARNING|Audio|x");
    EXPECT_EQ(entries[0].timestamp, kMoment);
    EXPECT_EQ(entries[0].level, DebugLogLevel::warning);
    EXPECT_EQ(entries[0].category, "Audio");
    EXPECT_EQ(entries[1].message, "two\\nlines\\r\\nand a\\u{2028}separator");
    EXPECT_EQ(entries[2].category, "Core/db");
}

TEST_F(DebugLoggerTest, ReadingBackSkipsLinesThatDoNotParse) {
    // Only the first and the last line parse. Text that is not a time, an unknown level, an empty
    // message, an impossible calendar day, a time without a fraction and a line without a prefix
    // are each dropped.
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
    // An offset timestamp is converted to UTC: 08:07:08.5 at +02:00 becomes 06:07:08.500, a
    // one-digit fraction reading as 500 ms. The brackets inside the message survive, so only the
    // leading three bracket groups are parsed.
    EXPECT_EQ(entries[1].timestamp, sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 500ms);
}

TEST_F(DebugLoggerTest, RotatesOnlyPastFiveMebibytesAndReadsRotatedLinesFirst) {
    auto logger = makeLogger();
    write(logger->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] stale\n");
    write(logger->logFileURL(), "");
    // At exactly maxFileSize nothing rotates. Rotation needs the file to be larger than the limit
    // before a write.
    fs::resize_file(logger->logFileURL(), DebugLogger::maxFileSize);  // exactly 5 MiB
    logger->log(DebugLogLevel::info, "New", "first");
    logger->flush();
    EXPECT_GT(fs::file_size(logger->logFileURL()), DebugLogger::maxFileSize) << "not rotated yet";
    // The file now exceeds the limit, so this write first moves it over the rotated file,
    // replacing the stale one, and starts a fresh log.
    logger->log(DebugLogLevel::info, "New", "second");
    logger->flush();
    EXPECT_EQ(read(logger->logFileURL()), "[2024-03-05T06:07:08.009Z] [INFO] [New] second\n");
    EXPECT_GT(fs::file_size(logger->rotatedFileURL()), DebugLogger::maxFileSize);

    // readEntries returns the rotated file's lines before the current file's.
    write(logger->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] one\n");
    auto entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "one");
    EXPECT_EQ(entries[1].message, "second");

    // A missing current file is not an error; the rotated lines still come back.
    fs::remove(logger->logFileURL());
    entries = logger->readEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "one");
}

TEST_F(DebugLoggerTest, EveryLaunchStartsEmptyInAPrivateFolderAndClearRemovesBoth) {
    {
        auto first = makeLogger();
        // The 500 records come back in write order without any flush.
        for (int i = 0; i < 500; ++i) first->log(DebugLogLevel::info, "Order", std::to_string(i));
        const auto entries = first->readEntries();
        ASSERT_EQ(entries.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(entries[i].message, std::to_string(i));
        write(first->rotatedFileURL(), "[2024-03-05T06:07:08.009Z] [INFO] [Old] one\n");
    }
    // A second logger on the same folder deletes both files left by the first, and the folder
    // itself is owner-only.
    auto second = makeLogger();
    EXPECT_FALSE(fs::exists(second->logFileURL()));
    EXPECT_FALSE(fs::exists(second->rotatedFileURL()));
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    second->log(DebugLogLevel::info, "A", "b");
    write(second->rotatedFileURL(), "x\n");
    // clear removes the rotated file too, even one written outside the logger.
    second->clear();
    EXPECT_FALSE(fs::exists(second->logFileURL()));
    EXPECT_FALSE(fs::exists(second->rotatedFileURL()));
}

TEST_F(DebugLoggerTest, CoreRecordsArePrintedAndLoggedUnderCoreCategory) {
    using quorvale::core::LogLevel;
    auto logger = makeLogger();
    std::ostringstream out;
    CoreLogReceiver receiver(*logger, out);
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
    // Trace has no level of its own in the debug log and is logged as debug. Each level still gets
    // its own marker in the printed line.
    for (const auto& row : table) {
        out.str("");
        // Clearing before each row makes the single entry the one just logged.
        logger->clear();
        receiver.log(row.level, "store", "m");
        EXPECT_EQ(out.str(), row.printed);
        const auto entries = logger->readEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, row.logged);
        EXPECT_EQ(entries[0].category, "Core/store");
    }
    // The key is read at each record, not at construction. Turning it off silences both the
    // printed line and the log entry.
    defaults_->setBool(DebugLogger::kEnabledKey, false);
    out.str("");
    logger->clear();
    receiver.log(LogLevel::Error, "store", "m");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(logger->readEntries().empty());
}

}  // namespace
