/*
 * Tests that AppLogger sends every enabled message to the installed SystemLog, and mirrors
 * warning, error and fault to standard error as a formatted line. The subsystem is fixed when a
 * logger is created, and changing the default while other threads create loggers gives only whole
 * strings. Raw level values round-trip, and LogConsole's line format is checked. The fixture
 * installs a recording log and saves the default subsystem, then restores both afterwards, because
 * both are shared by the whole process.
 */
#include "sonaveil/foundation/AppLogger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "sonaveil/foundation/LogConsole.hpp"

namespace sonaveil {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Record {
    std::string subsystem;
    std::string category;
    SystemLogType type;
    std::string message;
};

// Records every write under a mutex so loggers on several threads can use it, and reports debug as
// disabled so tests can see skipped messages.
class RecordingSystemLog : public SystemLog {
  public:
    bool isEnabled(SystemLogType type) const override { return type != SystemLogType::debug; }
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
              std::string_view message) override {
        std::lock_guard lock(mutex);
        records.push_back(
            {std::string(subsystem), std::string(category), type, std::string(message)});
    }
    std::mutex mutex;
    std::vector<Record> records;
};

class AppLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // install returns the log it replaces, which TearDown puts back.
        previous_ = SystemLog::install(log_);
        savedSubsystem_ = AppLogger::defaultSubsystem();
    }
    void TearDown() override {
        SystemLog::install(previous_);
        AppLogger::setDefaultSubsystem(savedSubsystem_);
    }

    std::shared_ptr<RecordingSystemLog> log_ = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<SystemLog> previous_;
    std::string savedSubsystem_;
};

TEST_F(AppLoggerTest, WarningsAndWorseAreMirroredToStandardErrorInOneLine) {
    const AppLogger logger("ASR");
    struct Case {
        AppLogger::Level level;
        const char* label;
        SystemLogType type;
    };
    // Warnings are labelled WARN on standard error but reach the system log as the error type.
    const std::vector<Case> cases = {
        {AppLogger::Level::warning, "WARN", SystemLogType::error},
        {AppLogger::Level::error, "ERROR", SystemLogType::error},
        {AppLogger::Level::fault, "FAULT", SystemLogType::fault},
    };
    for (const auto& c : cases) {
        log_->records.clear();
        ::testing::internal::CaptureStderr();
        logger.log(c.level, "model missing");
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A time of day with milliseconds, the level label, then the fixed prefix with the
        // logger's category, and a single newline.
        EXPECT_THAT(err,
                    MatchesRegex(std::string(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[)") +
                                 c.label + R"(\] \[Sonaveil\.ASR\] model missing)" + "\n"));
        ASSERT_EQ(log_->records.size(), 1u);
        EXPECT_EQ(log_->records[0].type, c.type);
        // The system log gets the default subsystem, and the constructor argument becomes the
        // category.
        EXPECT_EQ(log_->records[0].subsystem, "com.veltrion");
        EXPECT_EQ(log_->records[0].category, "ASR");
        EXPECT_EQ(log_->records[0].message, "model missing");
    }
}

TEST_F(AppLoggerTest, LowerLevelsReachOnlyTheSystemLog) {
    const AppLogger logger("TDT");
    ::testing::internal::CaptureStderr();
    logger.debug("d");  // debug is disabled in the double: skipped, never mirrored
    logger.info("i");
    logger.notice("n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(log_->records.size(), 2u);
    EXPECT_EQ(log_->records[0].type, SystemLogType::info);
    // notice maps to the system log's default type; debug left no record.
    EXPECT_EQ(log_->records[1].type, SystemLogType::defaultType);
}

TEST_F(AppLoggerTest, SubsystemIsFixedWhenTheLoggerIsMadeAndNeverShownOnStandardError) {
    const AppLogger before("Early");
    AppLogger::setDefaultSubsystem("org.example.other");
    const AppLogger after("Late");
    const AppLogger tts("com.sonaveil.tts", "Kokoro");
    // before was created ahead of setDefaultSubsystem, so it keeps the earlier default.
    EXPECT_EQ(before.subsystem(), "com.veltrion");
    EXPECT_EQ(after.subsystem(), "org.example.other");
    EXPECT_EQ(tts.subsystem(), "com.sonaveil.tts");

    ::testing::internal::CaptureStderr();
    before.warning("a");
    after.warning("b");
    tts.warning("multi\nline");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[Sonaveil.Early] a\n"));
    EXPECT_THAT(err, HasSubstr("[Sonaveil.Late] b\n"));
    // Embedded newlines are written unchanged.
    EXPECT_THAT(err, HasSubstr("[Sonaveil.Kokoro] multi\nline\n"));
    ASSERT_EQ(log_->records.size(), 3u);
    // Record 1 is from the logger created after the default changed.
    EXPECT_EQ(log_->records[1].subsystem, "org.example.other");
}

TEST_F(AppLoggerTest, DefaultSubsystemMayChangeWhileOtherThreadsMakeLoggers) {
    // Even threads change the default subsystem while odd threads create loggers. A logger's
    // subsystem must be one of the two strings set here or the starting default, never a torn mix.
    // jthreads join when the vector goes out of scope.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0) {
                    AppLogger::setDefaultSubsystem(i % 2 ? "one.subsystem"
                                                         : "another.subsystem.name");
                } else {
                    const AppLogger logger("X");
                    const auto& s = logger.subsystem();
                    EXPECT_TRUE(s == "one.subsystem" || s == "another.subsystem.name" ||
                                s == "com.veltrion")
                        << s;
                }
            }
        });
    }
}

TEST(AppLoggerLevel, RawValuesRoundTripAndOutOfRangeGivesNothing) {
    // Raw values 0 through 5 are all valid levels; 3 is warning.
    for (int raw = 0; raw <= 5; ++raw) {
        const auto level = AppLogger::levelFromRawValue(raw);
        ASSERT_TRUE(level.has_value());
        EXPECT_EQ(toRawValue(*level), raw);
    }
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
}

TEST(LogConsole, FormatsLocalTimeWithMillisecondsAndTheFixedPrefix) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 4;
    local.tm_sec = 9;
    // tm_isdst = -1 lets mktime decide daylight saving time, so the local fields come back as set.
    local.tm_isdst = -1;
    const auto time =
        std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
    EXPECT_EQ(LogConsole::formatLine(AppLogger::Level::notice, "AudioConverter", "x", time),
              "[07:04:09.042] [NOTICE] [Sonaveil.AudioConverter] x\n");
    EXPECT_STREQ(LogConsole::label(AppLogger::Level::debug), "DEBUG");
    EXPECT_STREQ(LogConsole::label(AppLogger::Level::info), "INFO");
}

}  // namespace
}  // namespace sonaveil
