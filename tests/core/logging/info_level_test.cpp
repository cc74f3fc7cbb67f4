// Log forwarding installed at level Info, as the application does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestModels.hpp"
#include "logging/recorder.hpp"
#include "quorvale/core/core.hpp"

namespace core = quorvale::core;
using core::LogLevel;
using testsupport::Record;

namespace {

// Counts every time a Counted argument is formatted, so a test can show that dropped records never
// format their arguments.
int g_formatted = 0;
struct Counted {};

}  // namespace

// Formats Counted as "counted" through the string_view formatter and increments g_formatted on
// each use.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, fmt::format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

// Every test shares the process's one recorder, installed at Info. Each test starts with no
// pending records and a new temporary directory. TearDown clears the hook so that a throwing hook
// from one test cannot reach the next.
class InfoLevelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder = testsupport::installOnce(LogLevel::Info).recorder;
        // Drops records left by earlier tests.
        recorder->take();
        char pattern[] = "/tmp/parlowen-logging-XXXXXX";
        // mkdtemp rewrites the X's in place, so afterwards pattern holds the name of the directory
        // it created.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        recorder->setHook(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::shared_ptr<testsupport::Recorder> recorder;
    std::string dir;
};

TEST_F(InfoLevelTest, FirstInstallStaysInForce) {
    // installOnce returns the result of its first call every time. False therefore means no other
    // code had installed logging before this process first called it.
    EXPECT_FALSE(testsupport::installOnce(LogLevel::Info).wasInstalledBefore);
    EXPECT_TRUE(core::is_logging_initialized());

    auto second = std::make_shared<testsupport::Recorder>();
    // A second init_logging must throw InternalError and leave the first callback in place.
    try {
        core::init_logging(second, LogLevel::Trace);
        ADD_FAILURE() << "second init_logging succeeded";
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), core::CoreError::Kind::InternalError);
        EXPECT_EQ(e.message(), "Logging already initialized");
    }
    // A use_count of 1 means this test holds the only reference: the refused install kept no copy
    // of the callback.
    EXPECT_EQ(second.use_count(), 1);  // the core kept no reference

    // A level the interface does not know is refused and its callback released too.
    EXPECT_THROW(core::init_logging(second, static_cast<LogLevel>(9)), core::InternalFailure);
    EXPECT_EQ(second.use_count(), 1);

    // The first recorder keeps receiving records at its Info ceiling, so Info passes and Debug is
    // dropped; the refused recorder receives nothing.
    QC_INFO("test", "after {}", 2);
    QC_DEBUG("test", "dropped");
    EXPECT_TRUE(second->take().empty());
    EXPECT_EQ(recorder->take(), (std::vector<Record>{{LogLevel::Info, "test", "after 2"}}));
}

TEST_F(InfoLevelTest, OnlyInfoAndMoreSevereRecordsPass) {
    QC_ERROR("quorvale_core::x", "e {}", 1);
    QC_WARN("quorvale_core::x", "w");
    QC_INFO("other::target", "i");
    // Debug and Trace are below the Info ceiling, so their Counted arguments must never reach the
    // formatter.
    QC_DEBUG("quorvale_core::x", "d {}", Counted{});
    QC_TRACE("quorvale_core::x", "t {}", Counted{});
    EXPECT_EQ(g_formatted, 0);  // below the ceiling nothing is formatted
    // get_version logs a Debug record on every call; at Info that record must not appear among the
    // records taken below.
    core::get_version();        // its per-call debug record is dropped too
    // The target plays no part in filtering: "other::target" passes at Info just as the core's own
    // targets do.
    EXPECT_EQ(recorder->take(), (std::vector<Record>{{LogLevel::Error, "quorvale_core::x", "e 1"},
                                                     {LogLevel::Warn, "quorvale_core::x", "w"},
                                                     {LogLevel::Info, "other::target", "i"}}));
}

// Each store operation that changes data logs one Info record, in call order; search_history logs
// only at Debug and so adds nothing here.
TEST_F(InfoLevelTest, StoresReportTheirChanges) {
    const std::string path = dir + "/t.db";
    auto store = core::TranscriptStore::create(path);
    // The logged word count comes from the text: "two words" is reported as 2 words.
    auto t = store->add_transcript("two words", {}, {});
    store->search_history("two", 10, 0);
    store->delete_transcript(t.id);
    store->clear_all();
    auto settings = core::AppSettings::create(dir + "/s.db");
    settings->set_active_whisper_model("ggml-tiny.bin");
    const std::string tr = "quorvale_core::transcripts";
    const std::string st = "quorvale_core::settings";
    const std::string id = std::to_string(t.id);
    // The expected list has one record per call except search_history, ending with the settings
    // store's path and the model name it set.
    EXPECT_EQ(recorder->take(),
              (std::vector<Record>{
                  {LogLevel::Info, tr, "TranscriptStore initialized with database: " + path},
                  {LogLevel::Info, tr, "Added transcript " + id + ": 2 words"},
                  {LogLevel::Info, tr, "Deleted transcript " + id},
                  {LogLevel::Info, tr, "Cleared all transcripts"},
                  {LogLevel::Info, st, "AppSettings initialized with database: " + dir + "/s.db"},
                  {LogLevel::Info, st, "Active whisper model set to: ggml-tiny.bin"},
              }));
}

// A log callback that throws on clear_all's success record turns the call into an InternalFailure
// carrying the callback's message. The core then logs that message at Error on the same target.
TEST_F(InfoLevelTest, FailingCallbackEndsTheOperationNotTheStore) {
    auto store = core::TranscriptStore::create(dir + "/t.db");
    store->add_transcript("a", {}, {});
    // The recorder stores each record before running the hook, so the record the hook throws on is
    // still captured.
    recorder->setHook([](const Record& r) {
        if (r.message == "Cleared all transcripts") throw std::runtime_error("receiver broke");
    });
    try {
        store->clear_all();
        ADD_FAILURE() << "clear_all succeeded";
    } catch (const core::InternalFailure& e) {
        EXPECT_STREQ(e.what(), "receiver broke");
    }
    recorder->setHook(nullptr);
    // The fault is logged, and the store stays usable.
    auto records = recorder->take();
    // The last record is the Error about the failed callback. The hook no longer throws at that
    // point because only the clear message triggers it.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(),
              (Record{LogLevel::Error, "quorvale_core::transcripts", "receiver broke"}));
    // The clear took effect before the callback threw: the count is 0, and the store still accepts
    // a new transcript.
    EXPECT_EQ(store->get_count(), 0);
    EXPECT_EQ(store->add_transcript("b", {}, {}).text, "b");
}

// The test drops the application's last shared_ptr inside a log callback during add_transcript.
// The store must survive until the call returns, because the call holds its own reference for that
// long.
TEST_F(InfoLevelTest, LastHandleDroppedDuringACallOutlivesTheCall) {
    auto store = core::TranscriptStore::create(dir + "/t.db");
    std::weak_ptr<core::TranscriptStore> weak = store;
    bool aliveInCallback = false;
    // A raw pointer is needed because the hook resets store while the call is still running on it.
    core::TranscriptStore* raw = store.get();
    recorder->setHook([&](const Record& r) {
        if (!r.message.starts_with("Added transcript")) return;
        store.reset();  // the application's only handle
        aliveInCallback = !weak.expired();
    });
    EXPECT_EQ(raw->add_transcript("kept", {}, {}).text, "kept");
    EXPECT_TRUE(aliveInCallback);
    // Once the call has returned, its reference is gone as well and the store has been destroyed.
    EXPECT_TRUE(weak.expired());
}

// Loads a generated model while standard error goes to a file. The output of whisper.cpp and ggml
// must reach the log callback, and nothing may be printed.
TEST_F(InfoLevelTest, WhisperLibraryRecordsAreForwardedNotPrinted) {
    const auto model =
        parlowen::testsupport::makeTinyWhisperModel(dir + "/models", {}, "ggml-tiny.bin");
    auto processor = core::AudioProcessor::create();
    recorder->take();

    // Standard error goes to a file while the model loads.
    const std::string errPath = dir + "/stderr";
    // Flushes before swapping descriptors, so earlier buffered output does not end up in the
    // capture file.
    std::fflush(stderr);
    // Keeps a copy of the real standard error descriptor so it can be restored after the load.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    processor->load_whisper_model(model.string());
    // Flushes again so that anything written through stdio during the load is in the file before
    // the descriptor is restored.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::stringstream printed;
    printed << std::ifstream(errPath).rdbuf();
    EXPECT_EQ(printed.str(), "");

    const auto records = recorder->take();
    const auto from = [&](const std::string& target, LogLevel level) {
        return std::count_if(records.begin(), records.end(), [&](const Record& r) {
            return r.target == target && r.level == level;
        });
    };
    // More than five Info records from whisper_cpp show that the library's load output is
    // forwarded line by line, not as a single summary.
    EXPECT_GT(from("whisper_cpp", LogLevel::Info), 5);  // the model's layout as it loads
    for (const auto& r : records) {
        // Only the library targets are held to the one-line rule.
        if (r.target != "whisper_cpp" && r.target != "ggml") continue;
        // One record per line, without its line end.
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    }
}

}  // namespace
