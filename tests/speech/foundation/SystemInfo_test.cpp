/*
 * Checks that SystemInfo reports the host in a single summary line, expecting a Linux host, and
 * formats byte counts in binary units. Also checks that SystemInfoReporter writes the host line
 * once, at info level, however many threads call it, through a counting log installed only while
 * the logger is constructed.
 */
#include "sonaveil/foundation/SystemInfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "sonaveil/foundation/SystemInfoReporter.hpp"

namespace sonaveil {
namespace {

TEST(SystemInfo, SummaryNamesTheHostInOneLine) {
    const std::string line = SystemInfo::summary();
    EXPECT_THAT(
        line,
        ::testing::MatchesRegex(
            R"(Linux [^,]+, arch=[a-z0-9_]+, chip=[^,]+, cores=[0-9]+/[0-9]+, mem=[0-9.]+ [KMGTPE]B, rosetta=false)"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    ASSERT_TRUE(SystemInfo::residentMemoryBytes().has_value());
    // Peak resident memory can't be below the current resident size, whatever the process has
    // allocated so far.
    EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *SystemInfo::residentMemoryBytes());
}

TEST(SystemInfo, MemoryFormatUsesBinaryUnits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Units step by 1024. The cases show kilobytes printed whole, 1536 as 2 KB, while megabytes
    // and gigabytes keep decimals such as 3.5 MB and 15.52 GB.
    const std::vector<Case> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {5u << 20, "5 MB"},
        {(7u << 20) / 2, "3.5 MB"},
        {16ull << 30, "16 GB"},
        {static_cast<std::uint64_t>(15.52 * (1ull << 30)), "15.52 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemInfo::formatMemoryBytes(c.bytes), c.text);
}

// Accepts every log type and records each message with its type under a mutex, since the
// reporter's eight threads may write at once.
class CountingLog : public SystemLog {
  public:
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view, std::string_view, SystemLogType type,
              std::string_view message) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(message);
        types.push_back(type);
    }
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<SystemLogType> types;
};

TEST(SystemInfoReporter, ConcurrentCallersLogTheHostExactlyOnce) {
    auto log = std::make_shared<CountingLog>();
    // Messages are counted after the previous log is restored, so the test relies on the logger
    // keeping the log that was current when it was built.
    auto previous = SystemLog::install(log);
    const AppLogger logger("ASR");
    SystemLog::install(previous);

    SystemInfoReporter reporter;
    {
        // The jthreads join at the end of this block, so all eight calls have finished before the
        // ninth call and the count.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.logOnce(logger); });
    }
    reporter.logOnce(logger);
    ASSERT_EQ(log->messages.size(), 1u);
    EXPECT_THAT(log->messages[0], ::testing::StartsWith("Host environment: Linux "));
    EXPECT_EQ(log->types[0], SystemLogType::info);
    // shared() hands back the same reporter on every call.
    EXPECT_EQ(&SystemInfoReporter::shared(), &SystemInfoReporter::shared());
}

}  // namespace
}  // namespace sonaveil
