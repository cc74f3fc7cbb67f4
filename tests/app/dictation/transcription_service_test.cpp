/*
 * Tests the service that turns a finished recording into typed text and a history row, using
 * scripted fakes for the recorder, engine, text inserter and history. The fixture hands the
 * service a lambda that reads `activeEngine` on every call, so a test switches or removes the
 * engine just by assigning that field. `dictate` primes the fake recorder, calls
 * `stopAndTranscribe` and blocks on the `Awaited` completion, and the log sink keeps every line so
 * tests can check levels, wording and order. The last test runs the same path with the real
 * Whisper engine, model service and transcript store.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "common/ErrorDescription.hpp"
#include "common/ErrorMessages.hpp"
#include "dictation/HistoryService.hpp"
#include "dictation/TranscriptionError.hpp"
#include "dictation/TranscriptionService.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ModelService.hpp"
#include "models/VadService.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {
namespace {

using quorvale::core::CoreError;
using testing::Awaited;
using testing::EventLoop;
using testing::FakeHistory;
using testing::FakeInserter;
using testing::FakeRecorder;
using testing::LogRecorder;
using testing::ScriptedEngine;
using Kind = TranscriptionError::Kind;

class TranscriptionServiceTest : public ::testing::Test {
  public:
    TranscriptionServiceTest() {
        // No model service is passed here, so these tests depend only on the fakes; the end-to-end
        // test at the bottom passes a real one.
        service = std::make_unique<TranscriptionService>(
            recorder, [this] { return activeEngine; }, inserter, history, nullptr, log.sink());
    }

    // Records `samples`, then stops and waits for the outcome.
    Awaited<std::string> dictate(std::vector<float> samples = testing::toneSamples()) {
        // Primes the fake as if `startRecording` had already run, so the stop path finds a live
        // recording and these samples.
        recorder->nextRecording = std::move(samples);
        recorder->recording = true;
        Awaited<std::string> result;
        service->stopAndTranscribe(result.completion());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_TRUE(result.wait());
        return result;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines) {
            // Every captured line must come from the "Transcription" category; only the message
            // text is returned.
            EXPECT_EQ(line.category, "Transcription");
            out.push_back(line.message);
        }
        return out;
    }

    EventLoop loop;
    LogRecorder log;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<ScriptedEngine> whisper =
        std::make_shared<ScriptedEngine>(TranscriptionEngineKind::whisper, "ggml-base.bin");
    std::shared_ptr<TranscriptionEngine> activeEngine = whisper;
    std::unique_ptr<TranscriptionService> service;
};

TEST_F(TranscriptionServiceTest, StartIsRefusedWithoutAModelOrMicrophone) {
    struct Case {
        const char* name;
        bool engine;
        bool loaded;
        bool permission;
        Kind kind;
        const char* text;
        const char* warning;
    };
    // Having no engine and having an engine without a model share one error kind, message and
    // warning.
    const Case cases[] = {
        {"no engine", false, true, true, Kind::modelNotLoaded, "Please load a model first",
         "startRecording failed: active engine has no model loaded"},
        {"no model", true, false, true, Kind::modelNotLoaded, "Please load a model first",
         "startRecording failed: active engine has no model loaded"},
        {"no microphone", true, true, false, Kind::noMicrophonePermission,
         "Microphone permission required", "startRecording failed: no mic permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log per case keeps one case's warning from satisfying the next case's
        // check.
        log.lines.clear();
        activeEngine = c.engine ? whisper : nullptr;
        whisper->loaded = c.loaded;
        recorder->permission = c.permission;
        try {
            service->startRecording();
            ADD_FAILURE() << "started";
        } catch (const TranscriptionError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.text);
        }
        // No refused start may reach the recorder, whatever the cause of the refusal.
        EXPECT_EQ(recorder->starts, 0);
        EXPECT_TRUE(log.has(LogSinkLevel::warning, c.warning));
    }

    // Restoring all three conditions shows that the earlier refusals left no state behind and that
    // a normal start still works.
    activeEngine = whisper;
    whisper->loaded = true;
    recorder->permission = true;
    service->startRecording();
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(messages().back(), "Recording started");
}

TEST_F(TranscriptionServiceTest, EveryFailureAtStopStopsTheRecorderAndTypesNothing) {
    struct Case {
        const char* name;
        std::function<void(TranscriptionServiceTest&)> arrange;
        std::vector<float> samples;
        Kind kind;
        std::string text;
        LogSinkLevel level;
        std::string line;
        bool transcribing;  // whether isTranscribing was raised on the way
    };
    // Built once so the expected texts and the thrown error come from the same value.
    const auto coreError = CoreError::modelNotLoaded("Call load_whisper_model first");
    const Case cases[] = {
        {"no samples",
         [](auto&) {},
         {},
         Kind::noAudioRecorded,
         "No audio was recorded. Please hold the hotkey longer.",
         LogSinkLevel::warning,
         "No audio samples recorded",
         false},
        {"engine gone", [](auto& t) { t.activeEngine = nullptr; }, testing::toneSamples(),
         Kind::modelNotLoaded, "Please load a model first", LogSinkLevel::warning,
         "No active transcription engine available", true},
        {"engine failed",
         [&](auto& t) { t.whisper->transcribeError = std::make_exception_ptr(coreError); },
         testing::toneSamples(), Kind::transcriptionFailed,
         "Transcription failed: " + coreError.localizedDescription(), LogSinkLevel::error,
         "Transcription failed: " + coreError.description(), true},
        {"empty text", [](auto& t) { t.whisper->result = ""; }, testing::toneSamples(),
         Kind::noSpeechDetected, "No speech was detected in the recording.", LogSinkLevel::warning,
         "No speech detected (empty transcript)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        // Reset before `arrange`, since an earlier case's `arrange` changed the shared scripted
        // engine.
        whisper->result = "hello";
        whisper->transcribeError = nullptr;
        activeEngine = whisper;
        c.arrange(*this);
        // A fresh spy per case, so its count covers only this dictation.
        QSignalSpy transcribing(service.get(), &TranscriptionService::isTranscribingChanged);
        const int stopsBefore = recorder->stops;

        const auto result = dictate(c.samples);
        const auto error = result.errorAs<TranscriptionError>();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        // The user sees `localizedDescription` of the core error, while the log line uses
        // `description`.
        EXPECT_EQ(error->what(), c.text);
        if (c.kind == Kind::transcriptionFailed) {
            // Only the transcriptionFailed kind carries the engine's original exception.
            EXPECT_THROW(std::rethrow_exception(error->underlying()), CoreError);
        }
        EXPECT_TRUE(log.has(c.level, c.line));
        EXPECT_EQ(recorder->stops, stopsBefore + 1);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_FALSE(service->isTranscribing());
        // Two signals means the flag went up and back down; with no samples the service fails
        // before transcription starts and never raises it.
        EXPECT_EQ(transcribing.count(), c.transcribing ? 2 : 0);
        EXPECT_TRUE(inserter->inserted.empty());
        EXPECT_TRUE(history->rows.empty());
    }
}

TEST_F(TranscriptionServiceTest, TextIsTypedThenSavedWithTheEngineModel) {
    // 79 'a' + 'b' + 20 'c' gives exactly 100 characters; the log preview keeps the first 80, so
    // it ends at the 'b'.
    const std::string hundred = std::string(79, 'a') + "b" + std::string(20, 'c');
    // Whitespace-only text still counts as speech and is typed and saved as is.
    for (const std::string& text : {std::string("   "), hundred}) {
        SCOPED_TRACE(text);
        log.lines.clear();
        inserter->inserted.clear();
        whisper->result = text;
        // 160000 samples, matching the "Stopped recording: 160000 samples" line below.
        const auto result = dictate(std::vector<float>(160000, 0.1f));
        ASSERT_TRUE(result.outcome->ok());
        EXPECT_EQ(result.outcome->value(), text);  // not trimmed
        EXPECT_EQ(inserter->inserted, std::vector<std::string>{text});
        ASSERT_FALSE(history->rows.empty());
        EXPECT_EQ(history->rows.front().text, text);
        EXPECT_EQ(history->rows.front().model_name, "ggml-base.bin");
        EXPECT_FALSE(service->isTranscribing());
        EXPECT_EQ(whisper->transcribedSizes.back(), 160000u);
    }
    // The log was cleared at the start of each pass, so these are the lines of the last pass, the
    // 100-character text.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "stopAndTranscribe() called",
                  "Stopped recording: 160000 samples",
                  "Starting transcription via Whisper\u2026",
                  "Transcription complete: 100 chars \u2014 \"" + std::string(79, 'a') + "b\"",
                  "Inserting text into focused field...",
                  "Text insertion complete",
                  "Saved to history",
              }));
}

TEST_F(TranscriptionServiceTest, AfterAQuitTheTranscriptionInFlightIsSavedButNotTyped) {
    recorder->nextRecording = testing::toneSamples();
    recorder->recording = true;
    Awaited<std::string> result;
    service->stopAndTranscribe(result.completion());
    // The call returns while the engine is still working, so `stopTyping` lands mid-transcription.
    ASSERT_TRUE(service->isTranscribing());
    service->stopTyping();  // the user quit while the engine works
    ASSERT_TRUE(result.wait());
    ASSERT_TRUE(result.outcome->ok());
    // The quit suppresses only the typing; the row is still saved and the completion still
    // succeeds.
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{});
    ASSERT_EQ(history->rows.size(), 1u);
    EXPECT_EQ(history->rows.front().text, "hello");
    EXPECT_FALSE(service->isTranscribing());
    EXPECT_TRUE(log.has(LogSinkLevel::info, "Not typing the text: Parlowen is quitting"));
    EXPECT_TRUE(log.has(LogSinkLevel::info, "Saved to history"));
}

TEST_F(TranscriptionServiceTest, CompletionLineCountsUserPerceivedCharacters) {
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Two code points that render as one character.
    const std::string accented = "e\u0301";                                   // e + combining acute
    // Three code points joined by two zero-width joiners, counted as a single character.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one emoji
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {repeat(accented, 85), "85 chars \u2014 \"" + repeat(accented, 80) + "\""},
        {repeat(family, 2) + "!", "3 chars \u2014 \"" + repeat(family, 2) + "!\""},
        {repeat(family, 81), "81 chars \u2014 \"" + repeat(family, 80) + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.lines.clear();
        whisper->result = c.text;
        ASSERT_TRUE(dictate().outcome->ok());
        EXPECT_TRUE(log.has(LogSinkLevel::info, "Transcription complete: " + c.line));
    }
}

TEST_F(TranscriptionServiceTest, FailedHistorySaveStillTypesAndReturnsTheText) {
    // Rethrown from the fake's save call; a history failure must not undo the typing or the
    // result.
    history->saveError = std::make_exception_ptr(CoreError::databaseError("disk I/O error"));
    const auto result = dictate();
    ASSERT_TRUE(result.outcome->ok());
    EXPECT_EQ(result.outcome->value(), "hello");
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{"hello"});
    EXPECT_TRUE(log.has(
        LogSinkLevel::error,
        "Failed to save to history: " + CoreError::databaseError("disk I/O error").description()));
    // The success line must be absent, so the failure branch replaces it rather than adding to it.
    EXPECT_FALSE(log.has(LogSinkLevel::info, "Saved to history"));
    EXPECT_FALSE(service->isTranscribing());
}

TEST_F(TranscriptionServiceTest, AnEngineSwitchAppliesToTheNextDictation) {
    auto parakeet =
        std::make_shared<ScriptedEngine>(TranscriptionEngineKind::parakeet, "Parakeet TDT 0.6b v3");
    parakeet->result = "from parakeet";
    whisper->result = "from whisper";
    ASSERT_TRUE(dictate().outcome->ok());
    activeEngine = parakeet;
    // Starting between dictations makes the model check run against the new engine; `dictate` then
    // marks the fake as recording by itself.
    service->startRecording();  // asks the new engine whether it has a model
    ASSERT_TRUE(dictate().outcome->ok());

    EXPECT_EQ(inserter->inserted, (std::vector<std::string>{"from whisper", "from parakeet"}));
    ASSERT_EQ(history->rows.size(), 2u);
    // The fake history puts the newest row first, so index 0 is the second dictation.
    EXPECT_EQ(history->rows[0].model_name, "Parakeet TDT 0.6b v3");
    EXPECT_EQ(history->rows[1].model_name, "ggml-base.bin");
    // The log names the engine's kind, not the model name that the history row stores.
    EXPECT_TRUE(log.has(LogSinkLevel::info, "Starting transcription via Parakeet (NVIDIA)\u2026"));
    // Each engine transcribed exactly once, so the switch did not reach back into the first
    // dictation.
    EXPECT_EQ(whisper->transcribedSizes.size(), 1u);
    EXPECT_EQ(parakeet->transcribedSizes.size(), 1u);
}

TEST(TranscriptionErrorTest, UserFacingMessagesFollowTheCase) {
    // The reasons are registered before `userFacingErrorMessage` is asked to render these errors.
    TranscriptionError::registerErrorReasons();
    const auto noModel = CoreError::modelNotLoaded("Call load_whisper_model first");
    const std::pair<TranscriptionError, std::string> cases[] = {
        {TranscriptionError::modelNotLoaded(), "Recording: No model loaded"},
        {TranscriptionError::noMicrophonePermission(), "Recording: Permission denied"},
        {TranscriptionError::noAudioRecorded(),
         "Recording: No audio was recorded. Please hold the hotkey longer."},
        {TranscriptionError::transcriptionFailed(std::make_exception_ptr(noModel)),
         "Recording: No model loaded"},
    };
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(userFacingErrorMessage(error, "Recording"), message);
    }
}

// The whole path with the real Whisper engine, a tiny model and the real transcript store.
TEST(DictationEndToEndTest, HotkeyToSavedHistoryRowWithTheWhisperEngine) {
    EventLoop loop;
    ::testsupport::TempDir dir;
    // Keeps whisper.cpp's own log output out of the test output.
    parlowen::testsupport::silenceWhisperLogs();
    const auto modelsDir = dir.path() / "models";
    // A tiny model filed under the catalogue name, so the service loads it as "ggml-base.bin".
    testing::addTinyCatalogueModel(modelsDir, "ggml-base.bin");

    LogRecorder log;
    auto processor = quorvale::core::AudioProcessor::create();
    auto vad = std::make_shared<VadService>(
        processor, [] { return std::string("/nonexistent"); }, log.sink());
    ModelService::Options options;
    options.modelsDirectory = modelsDir;
    options.defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    options.log = log.sink();
    auto models = std::make_shared<ModelService>(processor, nullptr, vad, options);
    Awaited<void> loaded;
    models->loadModel("ggml-base.bin", loaded.completion());
    // The model must be loaded before the service is built, or `startRecording` would refuse.
    ASSERT_TRUE(loaded.wait());
    ASSERT_TRUE(loaded.outcome->ok());

    auto engine = std::make_shared<WhisperEngine>(processor, [vad] { return vad->vadModelPath(); });
    auto store = quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string());
    auto history = std::make_shared<HistoryService>(store);
    auto recorder = std::make_shared<FakeRecorder>();
    auto inserter = std::make_shared<FakeInserter>();
    TranscriptionService service(
        recorder, [engine] { return engine; }, inserter, history, models, log.sink());

    // Here the refusal checks run against the real loaded engine, unlike in the fixture.
    service.startRecording();
    ASSERT_TRUE(recorder->isRecording());
    // Two seconds at 16 kHz, 32000 samples, set after the start so the fake returns them at stop.
    recorder->nextRecording = testing::toneSamples(2 * 16000);
    Awaited<std::string> text;
    service.stopAndTranscribe(text.completion());
    // Still true right after the call: the transcription runs asynchronously and ends through the
    // completion.
    EXPECT_TRUE(service.isTranscribing());
    ASSERT_TRUE(text.wait());
    ASSERT_TRUE(text.outcome->ok()) << errorDescription(text.outcome->error());
    EXPECT_EQ(text.outcome->value(), "hello");
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{"hello"});

    const auto rows = store->get_history(10, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "hello");
    EXPECT_EQ(rows[0].model_name, "ggml-base.bin");
    // The service saves the row without a duration.
    EXPECT_EQ(rows[0].duration_ms, std::nullopt);
    ASSERT_EQ(history->history().size(), 1u);
    // The history service's in-memory list matches the row read straight from the store.
    EXPECT_EQ(history->history().front(), rows[0]);
    EXPECT_EQ(history->historyCount(), 1);
}

}  // namespace
}  // namespace parlowen
