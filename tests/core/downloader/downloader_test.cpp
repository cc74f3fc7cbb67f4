// The model downloader against a loopback HTTPS server that stands in for the model hosts:
// the real address policy, TLS and redirect handling run; nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "FileModes.hpp"
#include "HttpsTestServer.hpp"
#include "TestModels.hpp"
#include "TestPaths.hpp"
#include "logging/recorder.hpp"
#include "models/zip_extract.hpp"
#include "quorvale/core/core.hpp"
#include "store_test_support.hpp"
#include "test_model/ModelLayout.hpp"

namespace core = quorvale::core;
namespace fs = std::filesystem;
using core::CoreError;
using core::DownloadProgress;
using core::LogLevel;
using parlowen::testsupport::HttpsTestServer;
using parlowen::testsupport::readFile;
using parlowen::testsupport::Route;
using parlowen::testsupport::writeFile;
using Kind = CoreError::Kind;

namespace {

// The catalogue file name used throughout the tests; the expected model path is always the models
// folder joined with this name.
const std::string kModel = "ggml-base.bin";
const std::string kEncoder = "ggml-base-encoder.mlmodelc";
const std::string kRepo = "huggingface.co/ggerganov/whisper.cpp/resolve/main/";
const std::string kModelKey = kRepo + kModel;
// The encoder archive key is served in every test but expected never to be requested, because the
// downloader fetches the model file alone.
const std::string kEncoderKey = kRepo + kEncoder + ".zip";
// The log target of the downloader's records; logged() matches level, target and full message
// exactly, so a renamed target fails every record check.
const std::string kTarget = "quorvale_core::models::downloader";
// Total unpacked byte ceiling handed to the unpacker; the size-limit cases expect the text "more
// than 1000000 bytes", so a change here must change those messages too.
constexpr std::uint64_t kUnpackLimit = 1000000;

// Byte i is i modulo 251, so the content repeats every 251 bytes; the compression test compares
// unpacked files with this, so the archive builder's file entries must hold the same bytes.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// The bytes of a sound tiny ggml model of at least `size` bytes.
std::string modelBytes(std::size_t size) {
    // Cached per requested size for the whole process: operator[] inserts an empty string for a
    // new size, so an empty entry means the model has not been built yet and each size is built
    // once.
    static std::map<std::size_t, std::string> made;
    std::string& bytes = made[size];
    if (bytes.empty()) {
        // The model is built on disk in a temporary folder and read into the cache, so later calls
        // for the same size reuse the bytes without building again.
        testsupport::TempDir dir;
        bytes = readFile(
            parlowen::testsupport::makeTinyWhisperModelOfSize(dir.path(), size, "model.bin"));
    }
    return bytes;
}

// The model with its first mel filter value made a NaN: sound in its layout, not in its values.
std::string withNanMelFilter(std::string model) {
    // The first filter value is taken to lie 8 bytes past the layout's mel offset; writing exactly
    // 4 bytes there keeps the file size and layout unchanged, so only a check of the values can
    // reject it.
    const std::size_t at = parlowen::testmodel::readModelLayout(model).melOffset + 8;
    const char nan[4] = {0x00, 0x00, static_cast<char>(0xc0), 0x7f};  // 0x7fc00000, little-endian
    model.replace(at, sizeof nan, nan, sizeof nan);
    return model;
}

// Names are sorted so comparisons with expected lists do not depend on directory iteration order;
// directory_iterator throws if the folder does not exist.
std::vector<std::string> folderEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// What the downloader told the callback, in order, and on which thread.
struct Complete {
    // The path the downloader passed to on_complete, compared with modelPath() by the tests.
    std::string path;
};
using Event = std::variant<DownloadProgress, Complete>;

// Records every progress and completion callback in arrival order so tests can check their
// sequence, that completion comes last, and that no callback ran off the calling thread.
class Receiver : public core::DownloadProgressCallback {
  public:
    void on_progress(DownloadProgress progress) override {
        // Throws before the event is noted, so a failing receiver leaves no recorded progress; the
        // failing-receiver test expects download_model to surface this as InternalFailure.
        if (throwOnProgress) throw std::runtime_error("receiver failed");
        note(std::move(progress));
    }
    void on_complete(std::string model_path) override { note(Complete{std::move(model_path)}); }
    // Errors are only counted, not recorded as events; every failing test expects zero here
    // because failures reach the caller as exceptions rather than through this callback.
    void on_error(std::string) override { errorCalls++; }

    std::vector<Event> events;
    bool otherThread = false;
    int errorCalls = 0;
    bool throwOnProgress = false;

  private:
    void note(Event e) {
        // caller_ holds the thread that constructed the receiver, which is the test thread, so any
        // callback arriving from another thread sets the flag for good.
        if (std::this_thread::get_id() != caller_) otherThread = true;
        events.push_back(std::move(e));
    }
    // Initialised at construction, so the receiver must be created on the thread that calls
    // download_model for otherThread to mean anything.
    std::thread::id caller_ = std::this_thread::get_id();
};

// Drops the Complete events and keeps the progress reports in their original order, so indices
// from the end pick out the final download report and the verifying report.
std::vector<DownloadProgress> progressOf(const std::vector<Event>& events) {
    std::vector<DownloadProgress> out;
    for (const Event& e : events) {
        if (auto* p = std::get_if<DownloadProgress>(&e)) out.push_back(*p);
    }
    return out;
}

// Relies on Record equality comparing level, target and message; a record with extra text or
// another level does not match.
bool logged(const std::vector<testsupport::Record>& records, LogLevel level,
            const std::string& message) {
    return std::find(records.begin(), records.end(),
                     testsupport::Record{level, kTarget, message}) != records.end();
}

class DownloaderTest : public ::testing::Test {
  protected:
    // One log recorder and one loopback server are shared by every test in the suite; Trace level
    // is installed so the Debug records checked in the query test are captured.
    static void SetUpTestSuite() {
        recorder_ = testsupport::installOnce(LogLevel::Trace).recorder;
        // Both live on the heap because static members outlast the individual tests; the server's
        // files sit inside this folder.
        serverDir_ = new testsupport::TempDir();
        // The server answers for these host names only; other.test is included so a redirect that
        // slipped past the address policy would really succeed and be caught.
        server_ = new HttpsTestServer(serverDir_->path() / "server",
                                      {"huggingface.co", "*.huggingface.co",
                                       "cdn-lfs.huggingface.co", "github.com", "other.test"});
    }
    static void TearDownTestSuite() {
        // The server is deleted before the folder that holds its files.
        delete server_;
        delete serverDir_;
    }

    // Each test gets a fresh downloader whose models folder lies under its own temporary folder,
    // connected to the shared server through its address and CA file.
    void SetUp() override {
        modelsDir_ = dir_.path() / "models";
        downloader_ = core::ModelDownloader::createForTesting(
            modelsDir_.string(), {server_->connectTo(), server_->caFile()});
        // Discards records left by construction and earlier tests, so each test's record checks
        // see only its own work.
        recorder_->take();
    }

    // A body file served from this test's folder.
    std::string body(const std::string& name, const std::string& data) {
        // Bodies live in this test's folder, so files served in one test never leak into another;
        // the returned path goes into a Route's file field.
        const fs::path path = dir_.path() / "bodies" / name;
        writeFile(path, data);
        return path.string();
    }

    // A ZIP made by tests/support/make_zip.py from METHOD:KIND:SIZE:NAME entries.
    std::string zip(const std::string& name, const std::vector<std::string>& entries) {
        // The folder is made here because make_zip.py writes directly to the given path.
        const fs::path path = dir_.path() / "bodies" / name;
        fs::create_directories(path.parent_path());
        // The command is the interpreter, the script, the output path, then each
        // METHOD:KIND:SIZE:NAME entry in order.
        std::vector<std::string> args = {::testsupport::pythonProgram(),
                                         std::string(::testsupport::supportDir()) + "/make_zip.py",
                                         path.string()};
        args.insert(args.end(), entries.begin(), entries.end());
        parlowen::testsupport::runProgram(args);
        return path.string();
    }

    static void unpack(const std::string& archive, const fs::path& destination) {
        // The archive is unpacked with kEncoder as the folder every entry must lie in, which is
        // why entries outside it are refused in the hostile-archive cases.
        core::detail::extract_zip(archive, destination.string(), kEncoder, {kUnpackLimit, 100000});
    }

    std::string goodEncoder() {
        // A valid archive: a deflated 5000-byte weight file and a stored 10-byte file, both under
        // the encoder folder.
        return zip("encoder.zip", {"deflate:file:5000:" + kEncoder + "/weights/weight.bin",
                                   "store:file:10:" + kEncoder + "/model.mil"});
    }

    // Serves the base model and its encoder archive, plus any further routes. The archive is
    // there to show that it is never asked for.
    void serve(Route model, std::map<std::string, Route> more = {}) {
        // The model route always wins over any entry for the same key in more, and the encoder
        // archive is always added so a request for it would be served and recorded.
        more[kModelKey] = std::move(model);
        more[kEncoderKey] = {.file = goodEncoder()};
        server_->setRoutes(more);
    }

    bool encoderRequested() const {
        // Requests are listed as route keys in arrival order, which is what lets the redirect test
        // index the hop after the model address.
        const auto requests = server_->requests();
        return std::find(requests.begin(), requests.end(), kEncoderKey) != requests.end();
    }

    std::string modelPath() const { return (modelsDir_ / kModel).string(); }

    // Nothing in the models folder counts as downloaded, and no partial file is left.
    void expectNothingDownloaded(const std::vector<std::string>& keep = {}) {
        // The default empty list demands an empty models folder: no partial file, no leftover
        // temporary file.
        EXPECT_EQ(folderEntries(modelsDir_), keep);
        EXPECT_FALSE(downloader_->is_model_downloaded(kModel));
        EXPECT_TRUE(downloader_->list_downloaded_models().empty());
    }

    // Shared by all tests through SetUpTestSuite; each test drains it with take() before checking.
    static std::shared_ptr<testsupport::Recorder> recorder_;
    static testsupport::TempDir* serverDir_;
    static HttpsTestServer* server_;
    // The per-test temporary folder holding the models folder, served bodies and built archives.
    testsupport::TempDir dir_;
    fs::path modelsDir_;
    // Created in SetUp against the shared server; tests that need other folders create their own
    // downloader.
    std::shared_ptr<core::ModelDownloader> downloader_;
};

std::shared_ptr<testsupport::Recorder> DownloaderTest::recorder_;
testsupport::TempDir* DownloaderTest::serverDir_ = nullptr;
HttpsTestServer* DownloaderTest::server_ = nullptr;

TEST_F(DownloaderTest, CreateChecksTheFolderPath) {
    // A regular file, so a path equal to it or below it cannot become a models folder.
    const std::string file = dir_.file("plain-file");
    writeFile(file, "x");
    struct Case {
        std::string path;
        Kind kind;
        std::string message;
    };
    // Only prefixes are compared, because the IoError message goes on with the operating system's
    // reason after the quoted path.
    const Case cases[] = {
        {"", Kind::InvalidArgument, "Models directory path cannot be empty"},
        {"models", Kind::InvalidArgument, "Models directory must be an absolute path, got: models"},
        {file, Kind::InvalidArgument, "Models path exists but is not a directory: " + file},
        {file + "/below", Kind::IoError, "Failed to create models directory '" + file + "/below'"},
    };
    for (const Case& c : cases) {
        const std::string message =
            testsupport::coreErrorMessage([&] { core::ModelDownloader::create(c.path); }, c.kind);
        // If the actual message is shorter than the expected prefix, substr returns the whole
        // message and the comparison fails as it should.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }

    // Two missing parents above the models folder, so creation must make the whole chain.
    const std::string nested = dir_.file("a/b/models");
    // Clears earlier records so the two Info records below must come from this one create call.
    recorder_->take();
    auto created = core::ModelDownloader::create(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    const auto records = recorder_->take();
    EXPECT_TRUE(logged(records, LogLevel::Info, "Created models directory: " + nested));
    EXPECT_TRUE(
        logged(records, LogLevel::Info, "ModelDownloader initialized with directory: " + nested));
}

TEST(DownloadProgressTest, BuildsTheThreeKinds) {
    struct Case {
        DownloadProgress actual, expected;
    };
    // Megabytes are bytes divided by 1000000 shown with one decimal: 1049999 gives 1.049999, shown
    // as 1.0, and 142000000 gives 142.0; percent is downloaded over total times 100, and a total
    // of 0 gives 0 rather than a division.
    const Case cases[] = {
        {DownloadProgress::downloading(1049999, 142000000),
         {1049999, 142000000, 1049999.0f / 142000000.0f * 100.0f, "downloading",
          "Downloading... 1.0 MB / 142.0 MB"}},
        {DownloadProgress::downloading(142000000, 142000000),
         {142000000, 142000000, 100.0f, "downloading", "Downloading... 142.0 MB / 142.0 MB"}},
        {DownloadProgress::downloading(2500000, 0),
         {2500000, 0, 0.0f, "downloading", "Downloading... 2.5 MB / 0.0 MB"}},
        {DownloadProgress::downloading(0, 0),
         {0, 0, 0.0f, "downloading", "Downloading... 0.0 MB / 0.0 MB"}},
        {DownloadProgress::downloading(1620000000000, 1000),  // not clamped, no separators
         {1620000000000, 1000, 1620000000000.0f / 1000.0f * 100.0f, "downloading",
          "Downloading... 1620000.0 MB / 0.0 MB"}},
        {DownloadProgress::extracting(),
         {0, 0, 100.0f, "extracting", "Extracting CoreML encoder..."}},
        {DownloadProgress::verifying(), {0, 0, 100.0f, "verifying", "Verifying files..."}},
    };
    // Streams the expected message so a failing case can be told apart from the others.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.expected.message;
    EXPECT_NEAR(DownloadProgress::downloading(1049999, 142000000).percent, 0.74, 0.01);
}

TEST_F(DownloaderTest, DownloadsTheModelFileAloneReportingProgress) {
    // The built model is at least this large, so the expectations below use the actual size rather
    // than the request.
    const std::string model = modelBytes(3500000);
    const std::uint64_t size = model.size();
    // The server sends the body in 100000-byte pieces, so progress steps land at piece boundaries
    // a little past each megabyte.
    serve({.file = body("model", model), .chunk = 100000});
    auto receiver = std::make_shared<Receiver>();

    EXPECT_EQ(downloader_->download_model(kModel, receiver), modelPath());

    const auto progress = progressOf(receiver->events);
    // A model of at least 3.5 MB yields several megabyte steps, then the final download report and
    // the verifying report.
    ASSERT_GE(progress.size(), 4u);
    // The last two reports are the completed download and verifying; every one before them is a
    // megabyte step.
    const std::size_t finalIndex = progress.size() - 2;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < finalIndex; ++i) {
        EXPECT_EQ(progress[i].phase, "downloading");
        EXPECT_EQ(progress[i].total_bytes, size);
        // Steps are at least 1000000 bytes apart, counting the first from zero, so progress is
        // throttled to roughly one report per megabyte.
        EXPECT_GE(progress[i].downloaded_bytes - last, 1000000u);
        last = progress[i].downloaded_bytes;
    }
    // The first report comes within 50000 bytes past the first megabyte, and its total starts with
    // 3 because the model is a little over 3.5 MB.
    EXPECT_LT(progress[0].downloaded_bytes, 1050000u);
    EXPECT_TRUE(progress[0].message.starts_with("Downloading... 1.0 MB / 3."))
        << progress[0].message;
    EXPECT_EQ(progress[finalIndex], DownloadProgress::downloading(size, size));
    EXPECT_EQ(progress[finalIndex + 1], DownloadProgress::verifying());
    ASSERT_TRUE(std::holds_alternative<Complete>(receiver->events.back()));
    EXPECT_EQ(std::get<Complete>(receiver->events.back()).path, modelPath());
    // Exactly one Complete and nothing else besides the progress reports.
    EXPECT_EQ(receiver->events.size(), progress.size() + 1);
    // Callbacks run on the thread that called download_model.
    EXPECT_FALSE(receiver->otherThread);
    EXPECT_EQ(receiver->errorCalls, 0);

    // whisper.cpp here has no Core ML: the encoder archive is not fetched.
    EXPECT_EQ(folderEntries(modelsDir_), std::vector<std::string>{kModel});
    EXPECT_FALSE(encoderRequested());
    EXPECT_EQ(readFile(modelPath()), model);
    EXPECT_TRUE(downloader_->is_model_downloaded(kModel));
    EXPECT_EQ(downloader_->list_downloaded_models(), std::vector<std::string>{kModel});
    // The first catalogue entry is ggml-base.bin, as the query test checks.
    EXPECT_TRUE(downloader_->get_available_models()[0].is_downloaded);
    EXPECT_TRUE(
        logged(recorder_->take(), LogLevel::Info, "Model download complete: " + modelPath()));

    // Present already: completes at once and fetches nothing.
    const std::size_t requests = server_->requests().size();
    auto again = std::make_shared<Receiver>();
    EXPECT_EQ(downloader_->download_model(kModel, again), modelPath());
    // An already present model gets only the Complete callback, with no progress reports.
    ASSERT_EQ(again->events.size(), 1u);
    EXPECT_EQ(std::get<Complete>(again->events[0]).path, modelPath());
    EXPECT_EQ(server_->requests().size(), requests);
    EXPECT_TRUE(logged(recorder_->take(), LogLevel::Info, "Model already downloaded: " + kModel));

    // Without a receiver: the same files and the same path.
    downloader_->delete_model(kModel);
    EXPECT_EQ(downloader_->download_model(kModel, nullptr), modelPath());
    EXPECT_EQ(readFile(modelPath()), model);
    EXPECT_TRUE(downloader_->is_model_downloaded(kModel));
}

TEST_F(DownloaderTest, ProgressWithoutAnnouncedLength) {
    struct Case {
        std::size_t size;
        Route::Length length;
    };
    // Over two progress steps, and under one.
    for (const Case& c : {Case{2500000, Route::Length::None}, Case{4, Route::Length::None}}) {
        // modelBytes(4) still yields a whole model, well under one megabyte.
        const std::string model = modelBytes(c.size);
        SCOPED_TRACE(model.size());
        downloader_->delete_model(kModel);
        serve({.file = body("model", model), .length = c.length});
        auto receiver = std::make_shared<Receiver>();
        downloader_->download_model(kModel, receiver);
        const auto progress = progressOf(receiver->events);
        // The count is whole megabytes plus the final and verifying reports: about 2.5 MB gives 2
        // + 2 = 4 reports, and a model under a megabyte gives 0 + 2 = 2.
        ASSERT_EQ(progress.size(), model.size() / 1000000 + 2);
        for (std::size_t i = 0; i + 2 < progress.size(); ++i) {
            // With no announced length the steps report a total of 0, a percent of 0 and a total
            // of "0.0 MB".
            EXPECT_EQ(progress[i].total_bytes, 0u);
            EXPECT_EQ(progress[i].percent, 0.0f);
            EXPECT_TRUE(progress[i].message.ends_with("/ 0.0 MB")) << progress[i].message;
        }
        // Once the body ends, the final report carries the received size as both downloaded and
        // total bytes.
        EXPECT_EQ(progress[progress.size() - 2],
                  DownloadProgress::downloading(model.size(), model.size()));
        EXPECT_EQ(fs::file_size(modelPath()), model.size());
    }
}

TEST_F(DownloaderTest, FollowsOnlyRedirectsThePolicyAllows) {
    const std::string model = modelBytes(1000);
    // A route key on an allowed host; a redirect that reaches it succeeds.
    const std::string blob = "cdn-lfs.huggingface.co/blob";
    // Addresses that read as an allowed host by the standard's rules while the transfer would
    // connect to other.test, which serves the file too.
    const std::string twoWays = "https://cdn-lfs.huggingface.co\\@other.test/blob";
    const std::string withUser = "https://cdn-lfs.huggingface.co@other.test/blob";
    struct Case {
        std::string target;  // where the model address redirects to
        Kind kind;
        std::string message;  // empty: the download succeeds
    };
    // An empty message marks the one case expected to succeed; its kind is not used.
    const std::vector<Case> cases = {
        {"https://" + blob, Kind::InvalidArgument, ""},
        {"http://" + blob, Kind::InvalidArgument, "URL must use HTTPS scheme, got: http://"},
        {"https://evil.example/blob", Kind::InvalidArgument,
         "Domain not in allowed list: evil.example. Allowed: "},
        {"https://127.0.0.1:" + std::to_string(server_->port()) + "/blob", Kind::InvalidArgument,
         "IP addresses are not allowed in download URLs"},
        {"https://huggingface.co.evil.example/blob", Kind::InvalidArgument,
         "Domain not in allowed list: huggingface.co.evil.example"},
        {"https://" + kModelKey, Kind::DownloadFailed,  // to itself, for ever
         "HTTP request failed: too many redirects (more than 10)"},
        {twoWays, Kind::InvalidArgument, "URL must not contain a backslash before its path"},
        {withUser, Kind::InvalidArgument, "URL must not contain user information"},
        {"https://user@" + blob, Kind::InvalidArgument, "URL must not contain user information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        downloader_->delete_model(kModel);
        // The model address answers 302 to the case's target, while the allowed blob and the
        // other.test blob both serve the real model, so following a refused hop would visibly
        // succeed.
        serve({.status = 302, .location = c.target},
              {{blob, {.file = body("model", model)}},
               {"other.test/blob", {.file = body("model", model)}}});
        const std::size_t before = server_->requests().size();
        if (c.message.empty()) {
            EXPECT_EQ(downloader_->download_model(kModel, nullptr), modelPath());
            EXPECT_EQ(readFile(modelPath()), model);
            const auto requests = server_->requests();
            // The request at the snapshot index is the model address; the one after it must be the
            // blob the redirect named.
            EXPECT_EQ(requests[before + 1], blob);
            continue;
        }
        const std::string message = testsupport::coreErrorMessage(
            [&] { downloader_->download_model(kModel, std::make_shared<Receiver>()); }, c.kind);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
        const auto requests = server_->requests();
        // Refused hops are never fetched: only the model address (and its loop) was asked.
        for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i], kModelKey);
        expectNothingDownloaded();
    }
}

TEST_F(DownloaderTest, FoldersAndFilesItCreatesArePrivate) {
    using parlowen::testsupport::modeBits;
    // Under umask 022 the defaults would be 0755 folders and a 0644 file, so the stricter modes
    // expected below must come from the downloader, not the umask.
    parlowen::testsupport::ScopedUmask mask(022);
    serve({.file = body("model", modelBytes(1000))});
    const fs::path nested = dir_.path() / "data" / "models";
    core::ModelDownloader::createForTesting(nested.string(),
                                            {server_->connectTo(), server_->caFile()})
        ->download_model(kModel, nullptr);
    // Both the missing parent and the models folder itself are created private.
    for (const fs::path& folder : {nested.parent_path(), nested}) {
        EXPECT_EQ(modeBits(folder), 0700u) << folder;
    }
    EXPECT_EQ(modeBits(nested / kModel), 0600u);

    // A models folder that is already there keeps its mode.
    fs::permissions(modelsDir_, static_cast<fs::perms>(0755));
    downloader_->download_model(kModel, nullptr);
    // An existing folder's mode is not tightened, yet the new model file is still 0600.
    EXPECT_EQ(modeBits(modelsDir_), 0755u);
    EXPECT_EQ(modeBits(modelsDir_ / kModel), 0600u);
}

TEST_F(DownloaderTest, FailedTransfersLeaveNothingThatCounts) {
    const std::string model = modelBytes(2000000);
    const std::string served = body("model", model);
    struct Case {
        std::string name;
        Route model;
        Kind kind;
        std::string message;
    };
    // Transport failures, refused statuses, and bodies that are not a sound ggml model all end as
    // DownloadFailed; only message prefixes are compared because some go on with library detail.
    const std::vector<Case> cases = {
        {"404", {.status = 404}, Kind::DownloadFailed, "HTTP error: 404 Not Found"},
        {"unassigned status",
         {.status = 599, .file = served},
         Kind::DownloadFailed,
         "HTTP error: 599 <unknown status code>"},
        {"redirect without location",
         {.status = 302},
         Kind::DownloadFailed,
         "HTTP error: 302 Found"},
        {"broken mid-body",
         {.file = served, .truncate = 1500000},
         Kind::DownloadFailed,
         "Failed to read chunk: "},
        {"shorter than announced",
         {.file = served,
          .length = Route::Length::Declared,
          .declaredLength = 3000000,
          .truncate = 2000000},
         Kind::DownloadFailed,
         "Failed to read chunk: "},
        {"not a ggml model",
         {.file = body("page", "<html>Sign in to continue</html>")},
         Kind::DownloadFailed,
         "Downloaded file is not a ggml model: " + kModel},
        {"empty body",
         {.file = body("empty", "")},
         Kind::DownloadFailed,
         "Downloaded file is not a ggml model: " + kModel},
        {"a ggml model cut short",
         {.file = body("cut", model.substr(0, model.size() - 10))},
         Kind::DownloadFailed,
         "Downloaded model " + kModel + " is damaged: the file ends inside tensor "},
        {"a ggml model whose mel filters hold NaN",
         {.file = body("nan", withNanMelFilter(model))},
         Kind::DownloadFailed,
         "Downloaded model " + kModel + " is damaged: the mel filters hold NaN or infinity"},
    };
    for (const Case& c : cases) {
        // Each failure is checked both with a receiver and with none, since the two take different
        // callback paths.
        for (bool withReceiver : {true, false}) {
            SCOPED_TRACE(c.name + (withReceiver ? " with receiver" : " without receiver"));
            // A file already there that is no model is kept, never truncated.
            writeFile(modelPath(), "older");
            serve(c.model);
            auto receiver = withReceiver ? std::make_shared<Receiver>() : nullptr;
            const std::string message = testsupport::coreErrorMessage(
                [&] { downloader_->download_model(kModel, receiver); }, c.kind);
            EXPECT_EQ(message.substr(0, c.message.size()), c.message);
            // Only the old file remains: no partial download or temporary file is left behind.
            EXPECT_EQ(folderEntries(modelsDir_), std::vector<std::string>{kModel});
            EXPECT_EQ(readFile(modelPath()), "older");
            EXPECT_FALSE(downloader_->is_model_downloaded(kModel));
            if (receiver) {
                // Failures are not reported through on_error and never reach on_complete.
                EXPECT_EQ(receiver->errorCalls, 0);
                for (const Event& e : receiver->events) {
                    EXPECT_FALSE(std::holds_alternative<Complete>(e));
                }
            }
        }
    }
}

// The unpacker of encoder archives (kept for models folders that carry them) refuses
// everything that could write outside its folder or exhaust the disk.
TEST_F(DownloaderTest, UnpackerRefusesHostileArchives) {
    // An absolute path under the test folder that an entry tries to write to.
    const std::string outside = dir_.file("outside");
    const std::string e = kEncoder;
    // A valid entry placed first, so refusal must happen even after good entries have been
    // unpacked.
    const std::string ok = "store:file:10:" + e + "/ok.bin";
    struct Case {
        std::vector<std::string> entries;
        Kind kind;
        std::string message;
    };
    // Every path is refused if it is absolute, contains "..", even inside a name, contains a
    // backslash, lies outside the encoder folder, or is the encoder folder itself as a file.
    const std::vector<Case> cases = {
        {{ok, "store:file:10:" + outside + "/abs"},
         Kind::ExtractionFailed,
         "Invalid path in ZIP: " + outside + "/abs"},
        {{"store:file:10:../outside"}, Kind::ExtractionFailed, "Invalid path in ZIP: ../outside"},
        {{ok, "store:file:10:" + e + "/../../outside"},
         Kind::ExtractionFailed,
         "Invalid path in ZIP: " + e + "/../../outside"},
        {{"store:file:10:" + e + "/a..b"},
         Kind::ExtractionFailed,
         "Invalid path in ZIP: " + e + "/a..b"},
        {{"store:file:10:" + e + "\\x"},
         Kind::ExtractionFailed,
         "Invalid path in ZIP: " + e + "\\x"},
        {{ok, "store:file:10:other/x"}, Kind::ExtractionFailed, "Invalid path in ZIP: other/x"},
        {{"store:file:10:" + e}, Kind::ExtractionFailed, "Invalid path in ZIP: " + e},
        {{ok, "store:symlink:0:" + e + "/link"},
         Kind::ExtractionFailed,
         "Link entry in ZIP: " + e + "/link"},
        {{"deflate:file:3000000:" + e + "/bomb"},
         Kind::ExtractionFailed,
         "Invalid ZIP archive: unpacks to more than 1000000 bytes"},
        {{"store:file:600000:" + e + "/a", "store:liar:600000:" + e + "/b"},
         Kind::ExtractionFailed,
         "Invalid ZIP archive: unpacks to more than 1000000 bytes"},
        {{"store:encrypted:10:" + e + "/secret"},
         Kind::ExtractionFailed,
         "Failed to read ZIP entry: Password required to decrypt file"},
        {{"store:dir:0:other-folder/"},
         Kind::ExtractionFailed,
         "Invalid path in ZIP: other-folder/"},
        {{}, Kind::ExtractionFailed, "Failed to read ZIP archive: "},
        // Deflate64 is not among libarchive's ZIP methods: refused cleanly.
        {{"deflate64:file:1000:" + e + "/w.bin"}, Kind::IoError, "Failed to extract file: "},
    };
    // Gives each archive a distinct file name.
    int n = 0;
    const fs::path destination = modelsDir_ / "unpack";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string archive = zip("hostile" + std::to_string(n++) + ".zip", c.entries);
        // Each case unpacks into a fresh, empty destination.
        fs::remove_all(destination);
        fs::create_directories(destination);
        const std::string message =
            testsupport::coreErrorMessage([&] { unpack(archive, destination); }, c.kind);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
        // The escaping paths must not exist anywhere they could have landed: the absolute target,
        // beside the test folder, or beside the models folder.
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
        EXPECT_FALSE(fs::exists(modelsDir_ / "outside"));
    }

    // Not a ZIP at all.
    const std::string message = testsupport::coreErrorMessage(
        [&] { unpack(body("not-a-zip", "plain text"), destination); }, Kind::ExtractionFailed);
    // rfind from position 0 returning 0 is a starts-with check.
    EXPECT_EQ(message.rfind("Failed to read ZIP archive: ", 0), 0u) << message;
}

TEST_F(DownloaderTest, UnpackerReadsEveryCompressionMethod) {
    // Each method builds a directory entry, a 70000-byte file and an empty file under the encoder
    // folder.
    for (const std::string method : {"store", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        SCOPED_TRACE(method);
        const fs::path destination = dir_.path() / ("unpacked-" + method);
        fs::create_directories(destination);
        unpack(zip(method + ".zip", {method + ":dir:0:" + kEncoder + "/",
                                     method + ":file:70000:" + kEncoder + "/w/a.bin",
                                     // as ZIP tools store empty files
                                     "store:file:0:" + kEncoder + "/empty"}),
               destination);
        // The unpacked bytes must equal the generator's pattern of the same length.
        EXPECT_EQ(readFile(destination / kEncoder / "w/a.bin"), pattern(70000));
        EXPECT_EQ(fs::file_size(destination / kEncoder / "empty"), 0u);
    }
}

TEST_F(DownloaderTest, AnEncoderFolderBesideTheModelIsLeftAlone) {
    // An encoder folder from earlier, with no model file beside it.
    writeFile(modelsDir_ / kEncoder / "weights/weight.bin", "from an earlier download");
    serve({.file = body("model", modelBytes(1000))});
    // The encoder folder alone does not make the model count as downloaded.
    EXPECT_FALSE(downloader_->is_model_downloaded(kModel));
    EXPECT_EQ(downloader_->download_model(kModel, nullptr), modelPath());
    EXPECT_FALSE(encoderRequested());
    EXPECT_EQ(readFile(modelsDir_ / kEncoder / "weights/weight.bin"), "from an earlier download");
    // After the download both the untouched encoder folder and the new model file are present.
    EXPECT_EQ(folderEntries(modelsDir_), (std::vector<std::string>{kEncoder, kModel}));
}

TEST_F(DownloaderTest, RefusesNamesOutsideTheCatalogue) {
    writeFile(dir_.path() / "victim.bin", "keep");
    writeFile(modelsDir_ / "notes.txt", "keep");
    // With no routes, any request the downloader made would show in the request log.
    server_->setRoutes({});
    const std::size_t before = server_->requests().size();
    // Near misses of a catalogue name (other case, trailing space, a "./" prefix), the empty name,
    // a relative escape, a file really present in the models folder and an absolute path all fail
    // the same way.
    const std::vector<std::string> names = {
        "whisper-base",  "GGML-BASE.BIN", "ggml-base.bin ",        "",
        "../victim.bin", "notes.txt",     dir_.file("victim.bin"), "./ggml-base.bin"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto receiver = std::make_shared<Receiver>();
        // The whole message is compared, so the name is echoed back unchanged.
        EXPECT_EQ(testsupport::coreErrorMessage(
                      [&] { downloader_->download_model(name, receiver); }, Kind::ModelNotFound),
                  "Unknown model: " + name);
        // A refused name produces no callbacks at all.
        EXPECT_TRUE(receiver->events.empty());
        // Deleting by such a name is refused too, so the files outside the catalogue survive.
        EXPECT_EQ(testsupport::coreErrorMessage([&] { downloader_->delete_model(name); },
                                                Kind::ModelNotFound),
                  "Unknown model: " + name);
        EXPECT_FALSE(downloader_->is_model_downloaded(name));
        // Each refused name leaves a Warn record.
        EXPECT_TRUE(logged(recorder_->take(), LogLevel::Warn, "Unknown model name: " + name));
    }
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_EQ(readFile(dir_.path() / "victim.bin"), "keep");
    EXPECT_EQ(readFile(modelsDir_ / "notes.txt"), "keep");
}

TEST_F(DownloaderTest, QueriesAndDeletionFollowWhatIsOnDisk) {
    const std::string notModel = "Model ggml-base.bin exists but is not a ggml model file";
    auto models = downloader_->get_available_models();
    // The catalogue holds three models in this order with these sizes in bytes.
    ASSERT_EQ(models.size(), 3u);
    const std::pair<std::string, std::uint64_t> expected[] = {
        {"ggml-base.bin", 142000000},
        {"ggml-small.bin", 660000000},
        {"ggml-large-v3-turbo.bin", 1620000000}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(models[i].file_name, expected[i].first);
        EXPECT_EQ(models[i].size, expected[i].second);
        EXPECT_EQ(models[i].url, "https://" + kRepo + expected[i].first);
        EXPECT_FALSE(models[i].is_downloaded);
    }
    EXPECT_FALSE(downloader_->has_any_transcription_model());

    // What lies in the models folder under the model's name, whether it counts, and why not.
    // A file placed by hand counts without any encoder folder beside it.
    const fs::path good = dir_.path() / "elsewhere.bin";
    writeFile(good, modelBytes(64));
    const std::string notGgml =
        "the file is not a ggml model: it does not start with the ggml magic";
    struct Case {
        std::string name;
        std::function<void()> place;
        std::optional<std::string> damage;  // absent: counts when there
        std::optional<std::string> record;  // the debug record of each query that lists it
    };
    // Each case places one thing at the model path; damage is the reason the catalogue entry
    // reports, absent when nothing is wrong, and record is the Debug text expected for it.
    const std::vector<Case> cases = {
        {"a ggml model", [&] { writeFile(modelPath(), modelBytes(4096)); }, {}, {}},
        {"a link to a model", [&] { fs::create_symlink(good, modelPath()); }, {}, {}},
        {"the magic alone", [&] { writeFile(modelPath(), "lmgg"); },
         "the file ends inside the header",
         "Model ggml-base.bin exists but is damaged: the file ends inside the header"},
        {"a short file", [&] { writeFile(modelPath(), "lmg"); }, notGgml, notModel},
        {"an HTML page", [&] { writeFile(modelPath(), "<html>Not found</html>"); }, notGgml,
         notModel},
        {"a GGUF file", [&] { writeFile(modelPath(), "GGUF" + pattern(100)); }, notGgml, notModel},
        {"a folder", [&] { fs::create_directories(modelsDir_ / kModel / "x"); },
         "the model is not a regular file", notModel},
        {"a dangling link", [&] { fs::create_symlink(dir_.path() / "gone", modelPath()); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The models folder is rebuilt empty for each case.
        fs::remove_all(modelsDir_);
        fs::create_directories(modelsDir_);
        c.place();
        recorder_->take();
        // Counts only with no damage and not for the dangling link.
        const bool counts = !c.damage && c.name != "a dangling link";
        EXPECT_EQ(downloader_->is_model_downloaded(kModel), counts);
        EXPECT_EQ(downloader_->list_downloaded_models(),
                  counts ? std::vector<std::string>{kModel} : std::vector<std::string>{});
        const auto entry = downloader_->get_available_models()[0];
        EXPECT_EQ(entry.is_downloaded, counts);
        EXPECT_EQ(entry.damage, c.damage);
        EXPECT_EQ(downloader_->has_any_transcription_model(), counts);
        // Something there that is no sound model is noted once per query that lists it.
        const auto records = recorder_->take();
        // The test expects three Debug records with exactly this text from the queries above.
        if (c.record) {
            EXPECT_EQ(std::count(records.begin(), records.end(),
                                 testsupport::Record{LogLevel::Debug, kTarget, *c.record}),
                      3);
        }
        // No other record starting this way appears, so sound models and the dangling link produce
        // none.
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const testsupport::Record& r) {
                                    return r.message.starts_with("Model ggml-base.bin exists");
                                }),
                  c.record ? 3 : 0);
    }

    fs::remove_all(modelsDir_);
    fs::create_directories(modelsDir_);
    writeFile(modelPath(), modelBytes(100));
    // An encoder folder with nested content beside a sound model; deletion must take it too.
    fs::create_directories(modelsDir_ / kEncoder / "inner");
    writeFile(modelsDir_ / kEncoder / "inner/w.bin", "w");
    EXPECT_TRUE(downloader_->is_model_downloaded(kModel));

    recorder_->take();
    downloader_->delete_model(kModel);
    // Deletion removes both the model file and the whole encoder folder.
    EXPECT_TRUE(folderEntries(modelsDir_).empty());
    auto deleted = recorder_->take();
    EXPECT_TRUE(logged(deleted, LogLevel::Info, "Deleted model file: " + kModel));
    EXPECT_TRUE(logged(deleted, LogLevel::Info, "Deleted encoder directory: " + kEncoder));

    // Nothing on disk: succeeds without a record beyond the operation's own.
    downloader_->delete_model(kModel);
    deleted = recorder_->take();
    // No Info record at all, because no deletion happened.
    EXPECT_FALSE(std::any_of(deleted.begin(), deleted.end(),
                             [](const auto& r) { return r.level == LogLevel::Info; }));
}

TEST_F(DownloaderTest, UncreatableFileIsNamedByItsFinalPath) {
    serve({.file = body("model", modelBytes(1000))});
    // The folder is removed after the downloader was created, so the model file cannot be made.
    fs::remove_all(modelsDir_);
    const std::string message = testsupport::coreErrorMessage(
        [&] { downloader_->download_model(kModel, nullptr); }, Kind::IoError);
    // The error names the final model path and the operating system's text for a missing folder.
    EXPECT_EQ(message, "Failed to create file '" + modelPath() +
                           "': " + std::generic_category().message(ENOENT));
}

TEST_F(DownloaderTest, FailingReceiverEndsTheDownloadWithoutLeavingFiles) {
    serve({.file = body("model", modelBytes(1500000))});
    auto receiver = std::make_shared<Receiver>();
    // The first progress report throws, ending the transfer early.
    receiver->throwOnProgress = true;
    // The receiver's exception reaches the caller as InternalFailure.
    EXPECT_THROW(downloader_->download_model(kModel, receiver), core::InternalFailure);
    expectNothingDownloaded();
}

}  // namespace

namespace {

// Asks the download to stop once the first bytes have arrived.
class StoppingReceiver : public Receiver {
  public:
    // Holds a copy of the test's stop source, which shares its stop state.
    explicit StoppingReceiver(std::stop_source source) : source_(std::move(source)) {}
    void on_progress(DownloadProgress progress) override {
        // The stop is requested before the report is recorded, so the downloader sees it once this
        // callback returns.
        source_.request_stop();
        Receiver::on_progress(std::move(progress));
    }

  private:
    // Shares stop state with the source the test passes the token of.
    std::stop_source source_;
};

TEST_F(DownloaderTest, StopRequestEndsTheTransferAndRemovesItsFiles) {
    // Sent in 65536-byte pieces, so the transfer takes many reads after the first report.
    serve({.file = body("model", modelBytes(3000000)), .chunk = 65536});
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "stopped before the start" : "stopped mid-transfer");
        std::stop_source source;
        // The early case is already stopped when download_model is called.
        if (early) source.request_stop();
        auto receiver = std::make_shared<StoppingReceiver>(source);
        // Both cases end as Cancelled with this exact message.
        EXPECT_EQ(testsupport::coreErrorMessage(
                      [&] { downloader_->download_model(kModel, receiver, source.get_token()); },
                      Kind::Cancelled),
                  "Download cancelled");
        // A stopped transfer leaves no file in the models folder.
        expectNothingDownloaded();
        // No Complete event follows a stop.
        for (const Event& e : receiver->events) EXPECT_FALSE(std::holds_alternative<Complete>(e));
    }
}

}  // namespace
