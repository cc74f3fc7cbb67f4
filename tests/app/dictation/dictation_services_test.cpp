// The dictation services built together: engines, selector, active model manager, pipeline and
// the launch's model restore, over private folders with tiny Whisper and synthetic Parakeet
// models.
#include "ParakeetTestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "common/ErrorDescription.hpp"
#include "common/SupportPaths.hpp"
#include "dictation/DictationServices.hpp"
#include "dictation/EngineSelector.hpp"
#include "dictation/HistoryService.hpp"
#include "dictation/ParakeetEngine.hpp"
#include "dictation/TranscriptionError.hpp"
#include "dictation/TranscriptionService.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "models/VadService.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/LaunchModelRestore.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using testing::Awaited;
using testing::EventLoop;
using testing::FakeInserter;
using testing::FakeRecorder;
using testing::LogRecorder;
using K = TranscriptionEngineKind;

class DictationServicesTest : public ::testing::Test {
  protected:
    DictationServicesTest() {
        parlowen::testsupport::silenceWhisperLogs();
        fs::create_directories(support / "models");
        testing::addTinyCatalogueModel(support / "models", "ggml-base.bin");
    }

    std::unique_ptr<DictationServices> makeServices(fs::path supportDirectory = {}) {
        DictationServices::Options options;
        options.supportDirectory = supportDirectory.empty() ? support : supportDirectory;
        options.defaults = defaults;
        options.makeAudioRecorder = [this] { return recorder; };
        options.makeTextInserter = [this] { return inserter; };
        options.activeEngineKind = [this] { return manager->activeEngine(); };
        options.log = log.sink();
        options.openHistory = openHistory;
        auto services = std::make_unique<DictationServices>(std::move(options));
        manager = std::make_unique<ActiveModelManager>(
            defaults, services->activeModelManagerServices(), log.sink());
        return services;
    }

    void activate(K kind, const std::string& file) {
        bool done = false;
        manager->activate(kind, file, [&done] { done = true; });
        ASSERT_TRUE(EventLoop::waitFor([&done] { return done; }));
    }

    // Records a fixed recording through the pipeline; the text it returned.
    std::string dictate(TranscriptionService& pipeline, std::vector<float> samples) {
        pipeline.startRecording();
        EXPECT_TRUE(recorder->isRecording());
        recorder->nextRecording = std::move(samples);
        Awaited<std::string> text;
        pipeline.stopAndTranscribe(text.completion());
        EXPECT_TRUE(text.wait());
        if (!text.outcome->ok()) return "error: " + errorDescription(text.outcome->error());
        return text.outcome->value();
    }

    // A history of `rows` entries "entry <i>" whose index's one page is zeroed: the opening
    // finds it damaged, and every row still reads.
    void makeDamagedHistory(int rows) {
        const std::string dbPath = (support / "transcripts.db").string();
        {
            auto store = quorvale::core::TranscriptStore::create(dbPath);
            for (int i = 1; i <= rows; ++i)
                store->add_transcript("entry " + std::to_string(i), std::nullopt, std::nullopt);
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT rootpage FROM sqlite_master"
                                     " WHERE name = 'idx_transcripts_created_at'",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        const auto page = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        std::fstream file(dbPath, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp((page - 1) * 4096);
        file << std::string(4096, '\0');
    }

    std::vector<std::string> lines(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines)
            if (line.category == category) out.push_back(line.message);
        return out;
    }

    EventLoop loop;
    testing::PrivateUserFolders folders;
    fs::path support = folders.path() / "support";
    LogRecorder log;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
    std::unique_ptr<ActiveModelManager> manager;
    std::function<quorvale::core::TranscriptStoreOpening(const std::string&)> openHistory;
};

TEST_F(DictationServicesTest, EachServiceIsBuiltOnceAndTheEnginesAreRegistered) {
    auto services = makeServices();
    EXPECT_TRUE(log.lines.empty()) << "nothing is built before its first read";

    EXPECT_EQ(services->engineSelector(), services->engineSelector());
    EXPECT_EQ(services->engineSelector()->engine(K::whisper), services->whisperEngine());
    EXPECT_EQ(services->engineSelector()->engine(K::parakeet), services->parakeetEngine());
    EXPECT_EQ(services->whisperEngine()->kind(), K::whisper);
    EXPECT_EQ(services->parakeetEngine()->kind(), K::parakeet);
    EXPECT_FALSE(services->parakeetEngine()->isModelLoaded());
    EXPECT_EQ(services->audioProcessor(), services->modelService()->processor());
    EXPECT_EQ(services->audioRecorder(), recorder);

    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(services->transcriptionService(), pipeline);
    EXPECT_EQ(services->historyService(), services->historyService());
    EXPECT_EQ(services->modelService(), services->modelService());
    EXPECT_EQ(services->vadService(), services->vadService());
    EXPECT_EQ(services->modelService()->availableModels(),
              std::vector<std::string>{"ggml-base.bin"});

    const auto shared = services->activeModelManagerServices();
    EXPECT_EQ(shared.parakeetEngine(), services->parakeetEngine());
    EXPECT_EQ(shared.modelService(), services->modelService());

    // In the order of the first reads above.
    EXPECT_EQ(lines("DI"),
              (std::vector<std::string>{"ModelDownloader initialized", "HistoryService initialized",
                                        "TranscriptionService initialized"}));
}

// A history that cannot be made (a folder where its file should be) does not switch dictation
// off either: the failure is logged, the text is typed, and each save says why.
TEST_F(DictationServicesTest, WithoutAPlaceForTheHistoryDictationRunsAndEachSaveSaysWhy) {
    const fs::path blocked = support / "transcripts.db";
    fs::create_directory(blocked);
    auto services = makeServices();
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);
    const std::string cannot = "Failed to open database '" + blocked.string() + "': ";
    ASSERT_TRUE(EventLoop::waitFor([&] { return !lines("History").empty(); }));
    const std::string logged = lines("History").front();
    EXPECT_TRUE(logged.starts_with("Transcript history could not be opened (" + cannot)) << logged;
    EXPECT_TRUE(
        logged.ends_with("); dictation goes on, and saving is tried again at the next dictation"))
        << logged;

    activate(K::whisper, "ggml-base.bin");
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{"hello"});
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const auto& line) {
        return line.level == LogSinkLevel::error &&
               line.message.starts_with("Failed to save to history: ") &&
               line.message.find(blocked.string()) != std::string::npos;
    })) << lines("Transcription").back();
}

// A history file that cannot be read does not switch dictation off: it is moved aside
// untouched, the log and the history service say where, and dictation saves into a new one.
TEST_F(DictationServicesTest, ADamagedHistoryIsMovedAsideAndDictationSavesToANewOne) {
    const std::string damaged(4096, 'Z');
    std::ofstream(support / "transcripts.db", std::ios::binary) << damaged;
    auto services = makeServices();
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);

    ASSERT_TRUE(EventLoop::waitFor(
        [&] { return services->historyService()->movedAsidePath().has_value(); }));
    const auto moved = services->historyService()->movedAsidePath();
    EXPECT_EQ(fs::path(*moved).parent_path(), support);
    std::ifstream old(*moved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), damaged);
    EXPECT_EQ(lines("History"),
              std::vector<std::string>{"Transcript history could not be read; it was moved to " +
                                       *moved + " and a new history was started"});
    EXPECT_EQ(lines("DI").at(0), "HistoryService initialized");

    activate(K::whisper, "ggml-base.bin");
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
    EXPECT_EQ(services->historyService()->historyCount(), 1);
    const auto rows = quorvale::core::TranscriptStore::create((support / "transcripts.db").string())
                          ->get_history(10, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "hello");
}

// A damaged history found at launch while there is no room for a new one (here the process may
// write nothing to a file, as on a full disk): the file is moved aside, and the history and the
// dictation pipeline are there all the same. The first dictation once there is room makes the
// new history with the entries of the old one, and the notice says where it went and how many
// were kept; it is told again at each launch until the user has seen it.
TEST_F(DictationServicesTest, ADamagedHistoryWithNoRoomForANewOneKeepsDictationOn) {
    makeDamagedHistory(30);
    if (HasFatalFailure()) return;

    std::shared_ptr<HistoryService> history;
    std::shared_ptr<TranscriptionService> pipeline;
    std::unique_ptr<DictationServices> services;
    {
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = before;
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
        services = makeServices();
        history = services->historyService();
        pipeline = services->transcriptionService();
        // The opening, off this thread, ends with the move.
        const bool moved =
            EventLoop::waitFor([&] { return history->movedAsidePath().has_value(); });
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldSignal);
        ASSERT_TRUE(moved);
    }
    ASSERT_NE(history, nullptr);
    ASSERT_NE(pipeline, nullptr);
    const auto moved = history->movedAsidePath();
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(history->keptEntries().has_value());
    EXPECT_EQ(defaults->stringForKey(HistoryService::movedAsidePathKey), moved);

    activate(K::whisper, "ggml-base.bin");
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
    ASSERT_TRUE(EventLoop::waitFor([&] {
        return history->historyCount() == 31 && !history->isLoading() &&
               history->keptEntries().has_value();
    }));
    using Kept = HistoryServiceProtocol::KeptEntries;
    EXPECT_EQ(history->keptEntries(), (Kept{30, 0}));
    EXPECT_EQ(history->history().front().text, "hello");

    // The next launches, over the same settings.
    auto again = makeServices();
    EXPECT_EQ(again->historyService()->movedAsidePath(), moved);
    EXPECT_EQ(again->historyService()->keptEntries(), (Kept{30, 0}));
    again->historyService()->movedAsideSeen();
    auto third = makeServices();
    EXPECT_FALSE(third->historyService()->movedAsidePath().has_value());
}

// The history is opened behind the launch: the services are built, the list is asked for and a
// dictation runs while the recovery of a damaged file is still under way (held here until the
// test lets it go). The dictation is typed at once and saved once the opening ends; the list
// and the notice then show the entries copied from the damaged file, and the new one.
TEST_F(DictationServicesTest, TheHistoryOpensBehindTheLaunchAndADictationMeanwhileLands) {
    makeDamagedHistory(30);
    if (HasFatalFailure()) return;
    std::promise<void> gate;
    const std::shared_future<void> letGo = gate.get_future().share();
    bool released = false;
    const auto release = [&] {
        if (!std::exchange(released, true)) gate.set_value();
    };
    // Let go at the end whatever happened: the thread pool is waited for.
    const std::unique_ptr<void, std::function<void(void*)>> atEnd(&gate, [&](void*) { release(); });
    const auto testThread = std::this_thread::get_id();
    std::atomic<bool> openedOnThisThread = false;
    openHistory = [&, letGo](const std::string& path) {
        // Waiting here on the test's own thread would hang the test instead of failing it.
        if (std::this_thread::get_id() == testThread) {
            openedOnThisThread = true;
        } else {
            letGo.wait();
        }
        return quorvale::core::TranscriptStore::create_or_recover(path);
    };

    auto services = makeServices();
    const auto history = services->historyService();
    ASSERT_NE(history, nullptr);
    EXPECT_FALSE(openedOnThisThread) << "the launch opened the history itself";
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);
    history->loadHistory(0, {});  // as the History page does at once

    activate(K::whisper, "ggml-base.bin");
    pipeline->startRecording();
    recorder->nextRecording = testing::toneSamples(2 * 16000);
    Awaited<std::string> text;
    pipeline->stopAndTranscribe(text.completion());
    ASSERT_TRUE(EventLoop::waitFor([&] { return !inserter->inserted.empty(); }));
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{"hello"});
    EXPECT_FALSE(text.outcome.has_value()) << "saved before the history was open";
    EXPECT_FALSE(history->movedAsidePath().has_value());
    EXPECT_TRUE(history->history().empty());

    release();
    ASSERT_TRUE(text.wait());
    EXPECT_TRUE(text.outcome->ok());
    ASSERT_TRUE(EventLoop::waitFor([&] {
        return history->historyCount() == 31 && !history->isLoading() &&
               history->keptEntries().has_value();
    }));
    using Kept = HistoryServiceProtocol::KeptEntries;
    EXPECT_EQ(history->keptEntries(), (Kept{30, 0}));
    ASSERT_TRUE(history->movedAsidePath().has_value());
    EXPECT_EQ(fs::path(*history->movedAsidePath()).parent_path(), support);
    ASSERT_FALSE(history->history().empty());
    EXPECT_EQ(history->history().front().text, "hello");
    EXPECT_FALSE(log.has(LogSinkLevel::error, "Failed to save to history"));
}

// Another program holding the history locked does not switch dictation off either: the file is
// left alone, the text is typed while the lock lasts (its row cannot be saved), and the next
// dictation after the lock is gone saves again.
TEST_F(DictationServicesTest, ALockedHistoryLetsDictationRunAndSavesOnceItIsFree) {
    const std::string dbPath = (support / "transcripts.db").string();
    quorvale::core::TranscriptStore::create(dbPath)->add_transcript("from before", std::nullopt,
                                                                    std::nullopt);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto services = makeServices();
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);
    // The opening, off this thread, gives up after the lock's busy timeout.
    ASSERT_TRUE(EventLoop::waitFor([&] { return !lines("History").empty(); }));
    EXPECT_FALSE(services->historyService()->movedAsidePath().has_value());
    const auto history = lines("History");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].rfind("Transcript history is locked by another program (", 0), 0u)
        << history[0];

    activate(K::whisper, "ggml-base.bin");
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
    EXPECT_EQ(inserter->inserted, std::vector<std::string>{"hello"});
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const auto& line) {
        return line.level == LogSinkLevel::error &&
               line.message.starts_with("Failed to save to history: ") &&
               line.message.find("database is locked") != std::string::npos;
    }));

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
    ASSERT_TRUE(
        EventLoop::waitFor([&] { return services->historyService()->historyCount() == 2; }));
    const auto rows = quorvale::core::TranscriptStore::create(dbPath)->get_history(10, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "hello");
    EXPECT_EQ(rows[1].text, "from before");
}

// Dictation from startRecording to a saved history row with the Parakeet engine, then with
// the Whisper engine after a switch, all through the services as the application builds them.
TEST_F(DictationServicesTest, DictationReachesTheHistoryWithEitherEngineAcrossASwitch) {
    testing::installParakeetModelSet(folders.path());
    auto services = makeServices();
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);
    const auto store =
        quorvale::core::TranscriptStore::create((support / "transcripts.db").string());

    activate(K::parakeet, "parakeet-v3");
    EXPECT_EQ(manager->activeEngine(), K::parakeet);
    ASSERT_TRUE(manager->parakeetModelLoaded());
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::activeEngineKey), "parakeet");
    EXPECT_EQ(dictate(*pipeline, testing::parakeetRecording()), testing::kParakeetText);

    activate(K::whisper, "ggml-base.bin");
    EXPECT_FALSE(services->parakeetEngine()->isModelLoaded());
    EXPECT_FALSE(manager->parakeetModelLoaded());
    ASSERT_TRUE(services->modelService()->isModelLoaded());
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");

    EXPECT_EQ(inserter->inserted, (std::vector<std::string>{testing::kParakeetText, "hello"}));
    const auto rows = store->get_history(10, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, testing::kParakeetText);
    EXPECT_EQ(rows[1].model_name, "Parakeet TDT 0.6b v3");
    EXPECT_EQ(rows[0].text, "hello");
    EXPECT_EQ(rows[0].model_name, "ggml-base.bin");
    EXPECT_EQ(services->historyService()->historyCount(), 2);
}

// Parakeet model files that cannot run here: the activation fails with a clear log line and
// Whisper can be activated and used as before.
TEST_F(DictationServicesTest, AParakeetSetThatCannotRunLeavesWhisperUsable) {
    testing::makeEncoderUnsupported(testing::installParakeetModelSet(folders.path()));
    auto services = makeServices();
    const auto pipeline = services->transcriptionService();
    ASSERT_NE(pipeline, nullptr);

    activate(K::whisper, "ggml-base.bin");
    activate(K::parakeet, "parakeet-v3");
    EXPECT_FALSE(manager->parakeetModelLoaded());
    EXPECT_FALSE(manager->parakeetLoading());
    const auto engine = lines("Engine");
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].rfind("Parakeet load failed: Failed to load the Parakeet model: the "
                              "model files cannot run on this system's model runtime (",
                              0),
              0u)
        << engine[0];
    EXPECT_THROW(pipeline->startRecording(), TranscriptionError);

    activate(K::whisper, "ggml-base.bin");
    EXPECT_EQ(manager->activeEngine(), K::whisper);
    EXPECT_EQ(dictate(*pipeline, testing::toneSamples(2 * 16000)), "hello");
}

TEST_F(DictationServicesTest, LaunchRestoresTheActiveEnginesModel) {
    struct Case {
        const char* name;
        const char* engine;
        enum { none, complete, unsupported } parakeetFiles;
        const char* announcement;
        bool parakeetLoaded;
        bool whisperLoaded;
    };
    const Case cases[] = {
        {"parakeet, no files", "parakeet", Case::none,
         "Active engine is Parakeet but model not downloaded \xE2\x80\x94 skipping", false, false},
        {"parakeet, complete set", "parakeet", Case::complete,
         "Active engine is Parakeet \xE2\x80\x94 loading model...", true, false},
        {"parakeet, set that cannot run", "parakeet", Case::unsupported,
         "Active engine is Parakeet \xE2\x80\x94 loading model...", false, false},
        {"whisper with its saved model", "whisper", Case::complete,
         "Active engine is Whisper \xE2\x80\x94 loading saved model...", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PrivateUserFolders caseFolders;
        if (c.parakeetFiles != Case::none) {
            const auto set = testing::installParakeetModelSet(caseFolders.path());
            if (c.parakeetFiles == Case::unsupported) testing::makeEncoderUnsupported(set);
        }
        log.lines.clear();
        defaults = std::make_shared<platform::settings::InMemoryDefaults>();
        defaults->setString(ActiveModelManager::activeEngineKey, c.engine);
        defaults->setString(ActiveModelManager::selectedModelKey, "ggml-base.bin");
        auto services = makeServices();

        bool done = false;
        restoreModelsAtLaunch(
            *services, *manager, [&done] { done = true; }, log.sink());
        ASSERT_TRUE(EventLoop::waitFor([&done] { return done; }));
        EXPECT_EQ(lines("Lifecycle"),
                  (std::vector<std::string>{"Setting up VAD model...", "VAD setup complete",
                                            c.announcement, "Model loading complete"}));
        EXPECT_EQ(services->parakeetEngine()->isModelLoaded(), c.parakeetLoaded);
        EXPECT_EQ(manager->parakeetModelLoaded(), c.parakeetLoaded);
        EXPECT_EQ(services->modelService()->isModelLoaded(), c.whisperLoaded);
        EXPECT_EQ(services->modelService()->availableModels(),
                  std::vector<std::string>{"ggml-base.bin"});
        if (c.parakeetFiles == Case::unsupported) {
            EXPECT_EQ(lines("Engine").size(), 1u);
        }
    }
}

// The process's own services hand their Parakeet engine to the process's active model
// manager. Only this test uses the process-wide instances.
TEST(DictationServicesSharedTest, TheSharedManagerLoadsTheSharedServicesParakeetEngine) {
    EventLoop loop;
    testing::PrivateUserFolders folders;
    platform::settings::UserDefaults::setStandard(
        std::make_shared<platform::settings::InMemoryDefaults>());
    testing::installParakeetModelSet(folders.path());

    auto& services = DictationServices::shared();
    EXPECT_EQ(&DictationServices::shared(), &services);
    EXPECT_TRUE(fs::is_directory(applicationSupportDirectory() / "models"));
    bool done = false;
    ActiveModelManager::shared().loadParakeetModel([&done] { done = true; });
    ASSERT_TRUE(EventLoop::waitFor([&done] { return done; }));
    EXPECT_TRUE(services.parakeetEngine()->isModelLoaded());
    EXPECT_TRUE(ActiveModelManager::shared().parakeetModelLoaded());
}

}  // namespace
}  // namespace parlowen
