// Log forwarding installed at level Trace: every call announces itself first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "logging/recorder.hpp"
#include "quorvale/core/core.hpp"

namespace core = quorvale::core;
using core::LogLevel;
using testsupport::Record;

namespace {

// At Trace level, every interface call first logs its own name at Debug on its module's target.
// Each case therefore drains the recorder, makes one call and checks the first record.
TEST(TraceLevelTest, EveryOperationFirstLogsItsName) {
    auto recorder = testsupport::installOnce(LogLevel::Trace).recorder;
    char pattern[] = "/tmp/parlowen-logging-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The "new" cases create these two objects, and the later cases use them, so the order of the
    // cases matters.
    std::shared_ptr<core::TranscriptStore> store;
    std::shared_ptr<core::AppSettings> settings;

    const std::string tr = "quorvale_core::transcripts";
    const std::string st = "quorvale_core::settings";
    const std::string constants = "quorvale_core::audio::constants";
    struct Case {
        std::string target;
        std::string name;
        std::function<void()> call;
    };
    // Cases run in array order: the store is created before the store calls, and the settings
    // before the settings calls.
    const Case cases[] = {
        {"quorvale_core", "get_version", [] { core::get_version(); }},
        {"quorvale_core", "count_words", [] { core::count_words("a b"); }},
        {constants, "get_default_vad_threshold", [] { core::get_default_vad_threshold(); }},
        {constants, "get_minimum_audio_duration", [] { core::get_minimum_audio_duration(); }},
        {constants, "get_whisper_sample_rate", [] { core::get_whisper_sample_rate(); }},
        {"quorvale_core::logging", "is_logging_initialized",
         [] { core::is_logging_initialized(); }},
        {"quorvale_core::logging", "init_logging",
         [] {
             // Logging is already installed by installOnce, so this call throws, but its name is
             // still logged before the refusal.
             EXPECT_THROW(
                 core::init_logging(std::make_shared<testsupport::Recorder>(), LogLevel::Info),
                 core::CoreError);
         }},
        {tr, "new", [&] { store = core::TranscriptStore::create(dir + "/t.db"); }},
        {tr, "add_transcript", [&] { store->add_transcript("hello", {}, {}); }},
        {tr, "get_history", [&] { store->get_history(1, 0); }},
        {tr, "search_history", [&] { store->search_history("hel", 5, 0); }},
        {tr, "search_count", [&] { store->search_count("hel"); }},
        {tr, "get_count", [&] { store->get_count(); }},
        {tr, "delete_transcript", [&] { EXPECT_ANY_THROW(store->delete_transcript(999)); }},
        {tr, "clear_all", [&] { store->clear_all(); }},
        {st, "new", [&] { settings = core::AppSettings::create(dir + "/s.db"); }},
        {st, "get_active_whisper_model", [&] { settings->get_active_whisper_model(); }},
        {st, "set_active_whisper_model", [&] { settings->set_active_whisper_model("m"); }},
    };
    // A failing call still has to log its name first; the delete of the missing id 999 throws and
    // is checked in the same way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->take();
        c.call();
        auto records = recorder->take();
        // ASSERT stops at the first operation that logged nothing, so the trace names that
        // operation.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front(), (Record{LogLevel::Debug, c.target, c.name}));
    }

    // The search's own debug record passes at this level.
    recorder->take();
    // Adds a fresh "hello" entry. The earlier one was removed by clear_all, so the search below
    // finds exactly one.
    store->add_transcript("hello again", {}, {});
    recorder->take();
    // The search ignores case: "HELLO" finds "hello again", and the Debug record repeats the query
    // as given, with a count of 1.
    store->search_history("HELLO", 5, 0);
    EXPECT_EQ(recorder->take().back(),
              (Record{LogLevel::Debug, tr, "Search for 'HELLO' returned 1 results"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
