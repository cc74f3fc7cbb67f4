// The models view model against a Whisper downloader and a Parakeet fetch that block until the
// test lets them go on, so every step of a download can be looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "DownloadGate.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "quorvale/core/error.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
namespace core = quorvale::core;
using testing::EventLoop;
using testing::Fail;
using testing::Finish;
using testing::Gate;
using testing::Report;
using testing::Step;

// Whisper file store whose download blocks on the shared Gate. Each Report the test pushes becomes
// a byte-count progress callback. Only once the gate run returns is the base model marked as on
// disk. The tests expect a pushed Fail or a stop to leave the model off disk, so those end the run
// before the flag is set. Only ggml-base's flag ever changes, whatever name is downloaded or
// removed. The mutex guards it because the catalogue and the download may run on different
// threads.
class FakeFiles : public WhisperModelFiles {
  public:
    explicit FakeFiles(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::vector<core::ModelInfoWithStatus> availableModels() override {
        std::lock_guard lock(mutex_);
        // These sizes are the ones SizeTexts turns into "135 MB" and "629 MB": 142000000 / 1048576
        // is about 135.4.
        return {{"ggml-base.bin", "", 142000000, "Base model", baseOnDisk_},
                {"ggml-small.bin", "", 660000000, "Small model", false}};
    }
    void download(const std::string&, std::shared_ptr<core::DownloadProgressCallback> callback,
                  std::stop_token stop) override {
        gate_->run(stop, [&](const Report& r) {
            // Report fields are doubles, cast to byte counts here. A Report{0, 0} therefore
            // arrives as a report without a total, which the view model must not turn into a
            // fraction.
            callback->on_progress(core::DownloadProgress::downloading(
                static_cast<std::uint64_t>(r.downloaded), static_cast<std::uint64_t>(r.total)));
        });
        std::lock_guard lock(mutex_);
        baseOnDisk_ = true;
    }
    void remove(const std::string&) override {
        std::lock_guard lock(mutex_);
        baseOnDisk_ = false;
    }

  private:
    std::shared_ptr<Gate> gate_;
    std::mutex mutex_;
    bool baseOnDisk_ = false;
};

// Builds view model dependencies over fakes. Whisper goes through FakeFiles and gate_; Parakeet
// goes through parakeetGate_ and a marker file in the temp folder. activating_ names the one model
// id that counts as being activated. All view models made in one test share registry_, which is
// how a second request can join a running transfer.
class ModelsViewModelTest : public ::testing::Test {
  protected:
    ModelsViewModelDependencies deps(bool withDownloader = true) {
        ModelsViewModelDependencies d;
        if (withDownloader) {
            // Every view model gets the same FakeFiles, so a download by one is seen as on disk by
            // all.
            d.makeDownloader = [this] { return files_; };
        } else {
            // A throwing factory stands for a downloader that cannot be made; the view model must
            // turn this into an error and drop the Whisper rows.
            d.makeDownloader = []() -> std::shared_ptr<WhisperModelFiles> {
                throw core::CoreError::ioError("Failed to create models directory");
            };
        }
        d.parakeetFolder = dir_.path() / "parakeet-tdt-0.6b-v3";
        // A folder counts as complete only with the marker in it, so a bare folder is what the
        // tests call partial.
        d.parakeetComplete = [](const fs::path& folder) { return fs::exists(folder / "complete"); };
        // Records each call's force flag. The fraction is passed on unclamped (Report{15, 10}
        // gives 1.5), so any clamping the tests see is done by the view model.
        d.downloadParakeet = [this](bool force, const std::function<void(double)>& progress,
                                    std::stop_token stop) {
            forced_.push_back(force);
            parakeetGate_->run(stop, [&](const Report& r) { progress(r.downloaded / r.total); });
            // The marker is written only after the gate run returns, so a failed or stopped fetch
            // leaves no complete folder.
            fs::create_directories(dir_.path() / "parakeet-tdt-0.6b-v3");
            std::ofstream(dir_.path() / "parakeet-tdt-0.6b-v3" / "complete") << "x";
        };
        // Ids carry the engine prefix, as in "whisper:ggml-base.bin" or "parakeet:v3".
        d.isActivating = [this](const std::string& id) { return id == activating_; };
        d.registry = &registry_;
        return d;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    EventLoop loop_;
    ::testsupport::TempDir dir_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_ptr<Gate> parakeetGate_ = std::make_shared<Gate>();
    // Shares gate_, so pushing steps to gate_ drives FakeFiles::download.
    std::shared_ptr<FakeFiles> files_ = std::make_shared<FakeFiles>(gate_);
    // One entry per Parakeet fetch call, holding its force flag.
    std::vector<bool> forced_;
    std::string activating_;
    ModelDownloadRegistry registry_;
};

// 1620000000 / 1073741824 is about 1.51, giving "1.5 GB". 1073741823 is one byte under 1 GiB and
// so stays in megabytes, although 1073741823 / 1048576 rounds up to 1024.
TEST(ManagedModelTest, SizeTexts) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {142000000, "135 MB"},  {660000000, "629 MB"},   {1620000000, "1.5 GB"},
        {1073741824, "1.0 GB"}, {1073741823, "1024 MB"}, {0, "0 MB"},
        {1572864, "2 MB"},  // 1.5 MB: halves round away from zero
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(modelSizeText(bytes), text) << bytes;
}

// Rows are the Whisper entries in vm.models order, followed by one Parakeet row. A file the
// catalogue does not describe gets its entry's description as its name and no speed in its meta
// text.
TEST_F(ModelsViewModelTest, CatalogueRows) {
    ModelsViewModel vm(deps());
    vm.models.push_back({"ggml-other.bin", "", 1048576, "Some other model", true});
    const auto rows = vm.managedModels();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (ManagedModel{TranscriptionEngineKind::whisper, "ggml-base.bin", "Base",
                                     "Lightest and quick — fine for short, clear notes.",
                                     "135 MB · Fast", false, false}));
    EXPECT_EQ(rows[1].meta, "629 MB · Medium");
    EXPECT_EQ(rows[2], (ManagedModel{TranscriptionEngineKind::whisper, "ggml-other.bin",
                                     "Some other model", "", "1 MB", true, false}));
    EXPECT_EQ(rows[3], (ManagedModel{TranscriptionEngineKind::parakeet, "v3", "Parakeet v3",
                                     "Multilingual · runs on the CPU.", "~500 MB · Very fast",
                                     false, true}));
    EXPECT_EQ(rows[3].id(), "parakeet:v3");
    EXPECT_EQ(rows[0].id(), "whisper:ggml-base.bin");
}

// A damaged file is never offered as downloaded, and its row says why; a model whose load ended
// Parlowen at an earlier launch says so while its file is there and sound.
TEST_F(ModelsViewModelTest, RowsSayWhyAModelCannotBeUsed) {
    const std::string crashed =
        "Loading this model ended Parlowen at the last launch, so Parlowen does not load it on "
        "its own. Activate it to try again.";
    // Three models are noted as having crashed: b is on disk and sound, c is gone, and d is
    // damaged.
    auto d = deps();
    d.crashedModels = [] {
        return std::vector<std::string>{"ggml-b.bin", "ggml-c.bin", "ggml-d.bin"};
    };
    ModelsViewModel vm(d);
    struct Case {
        core::ModelInfoWithStatus entry;
        bool downloaded;
        std::string problem;
    };
    // The sixth field is a damage description. Damage hides the download flag even when it is set
    // (f), and the damage text wins over a crash note (d). A crash note shows only while the file
    // is on disk: b shows it, c does not.
    const Case cases[] = {
        {{"ggml-a.bin", "", 1, "A", false, "bad magic 0x00000000"},
         false,
         "Damaged file: bad magic 0x00000000"},
        {{"ggml-b.bin", "", 1, "B", true}, true, crashed},
        {{"ggml-c.bin", "", 1, "C", false}, false, ""},  // deleted since
        {{"ggml-d.bin", "", 1, "D", false, "the file ends inside tensor x"},
         false,
         "Damaged file: the file ends inside tensor x"},
        {{"ggml-e.bin", "", 1, "E", true}, true, ""},
        {{"ggml-f.bin", "", 1, "F", true, "bad magic"}, false, "Damaged file: bad magic"},
    };
    vm.models.clear();
    for (const auto& c : cases) vm.models.push_back(c.entry);
    const auto rows = vm.managedModels();
    // One more row than cases: the Parakeet row at the end.
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].entry.file_name);
        EXPECT_EQ(rows[i].isDownloaded, cases[i].downloaded);
        EXPECT_EQ(rows[i].problem, cases[i].problem);
    }
}

// A model's note that loading it ended Parlowen goes with its file: once the file is deleted or
// downloaded anew, the row no longer says so (nor does the launch skip the model). A refused
// deletion or a failed download leaves the file, and the note.
TEST_F(ModelsViewModelTest, ANewOrDeletedFileLosesItsCrashNote) {
    const std::string base = "ggml-base.bin";
    std::vector<std::string> crashed;
    auto d = deps();
    d.crashedModels = [&] { return crashed; };
    d.forgetCrashedModel = [&](const std::string& name) { std::erase(crashed, name); };
    ModelsViewModel vm(d);
    // Starts the base download, ends it with the given step and waits until the view model reports
    // no running download.
    const auto download = [&](Step end) {
        vm.downloadModel(base);
        gate_->push(end);
        ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.downloadingModel; }));
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        bool noteKept;
    };
    // The cases share one view model and run in order. After "download finishes" the file is on
    // disk, so "deletion refused" acts on a present file and "file deleted" then really removes
    // it.
    const Case cases[] = {
        {"download fails", [&] { download(Fail{}); }, true},
        {"download finishes", [&] { download(Finish{}); }, false},
        {"deletion refused",
         [&] {
             // Marks the base model as being activated, so the deletion is refused and the file
             // stays.
             activating_ = "whisper:" + base;
             vm.deleteModel(base);
             activating_.clear();
         },
         true},
        {"file deleted", [&] { vm.deleteModel(base); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The note list is restored before each case, so each case shows only its own effect on
        // it.
        crashed = {"ggml-small.bin", base};
        c.act();
        const std::vector<std::string> left = c.noteKept
                                                  ? std::vector<std::string>{"ggml-small.bin", base}
                                                  : std::vector<std::string>{"ggml-small.bin"};
        EXPECT_EQ(crashed, left);
        const bool rowSaysSo = !vm.managedModels()[0].problem.empty();
        // A kept note shows only while the file is on disk. After the failed download nothing is
        // on disk yet, so the row is silent even though the note stays.
        EXPECT_EQ(rowSaysSo, c.noteKept && vm.managedModels()[0].isDownloaded);
    }
}

TEST_F(ModelsViewModelTest, WithoutDownloaderOnlyParakeetIsListed) {
    ModelsViewModel vm(deps(false));
    // The message is the fixed prefix followed by the CoreError's description.
    EXPECT_EQ(vm.error,
              "Failed to initialize model downloader: QuorvaleCore.CoreError.IoError(message: "
              "\"Failed to create models directory\")");
    ASSERT_EQ(vm.managedModels().size(), 1u);
    vm.downloadModel("ggml-base.bin");
    EXPECT_FALSE(vm.downloadingModel);
    // Without a downloader the request is dropped before the gate is ever entered.
    EXPECT_EQ(gate_->started(), 0);
}

TEST_F(ModelsViewModelTest, WhisperDownloadReportsProgressAndEnds) {
    ModelsViewModel vm(deps());
    // A stale error, which starting a download must clear.
    vm.error = "old failure";
    vm.downloadModel("ggml-base.bin");
    EXPECT_EQ(vm.downloadingModel, "ggml-base.bin");
    EXPECT_EQ(vm.error, std::nullopt);

    // A second request while one runs changes nothing, not even the error.
    vm.error = "kept";
    vm.downloadModel("ggml-small.bin");
    EXPECT_EQ(vm.downloadingModel, "ggml-base.bin");
    EXPECT_EQ(vm.error, "kept");

    // Reports without a byte total keep the fraction; the fraction is not clamped.
    std::vector<double> seen;
    QObject::connect(&vm, &ModelsViewModel::changed, [&] {
        if (seen.empty() || !(seen.back() == vm.downloadProgress))
            seen.push_back(vm.downloadProgress);
    });
    // 50/100 gives 0.5. 0/0 carries no total and keeps 0.5. 150/100 gives 1.5 unclamped. The last
    // 0/0 keeps 1.5. Only changes are recorded, so seen ends as {0.5, 1.5}.
    for (const Report& report : {Report{50, 100}, Report{0, 0}, Report{150, 100}, Report{0, 0}}) {
        gate_->push(report);
    }
    gate_->push(Finish{});
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.downloadingModel; }));
    EXPECT_EQ(seen, (std::vector<double>{0.5, 1.5}));
    EXPECT_TRUE(vm.managedModels()[0].isDownloaded);
    // A finished download leaves an error set during the transfer in place.
    EXPECT_EQ(vm.error, "kept");
    EXPECT_EQ(gate_->started(), 1);
}

TEST_F(ModelsViewModelTest, FailedWhisperDownloadShowsTheError) {
    ModelsViewModel vm(deps());
    vm.downloadModel("ggml-base.bin");
    gate_->push(Report{30, 100});
    gate_->push(Fail{});
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.downloadingModel; }));
    // The 404 text comes from the gate's Fail step. The view model adds the "Download failed: "
    // prefix.
    EXPECT_EQ(vm.error,
              "Download failed: QuorvaleCore.CoreError.DownloadFailed(message: \"HTTP error: 404 "
              "Not Found\")");
    EXPECT_FALSE(vm.managedModels()[0].isDownloaded);
}

TEST_F(ModelsViewModelTest, SecondRequestJoinsTheRunningTransfer) {
    ModelsViewModel page(deps());
    // A second view model over the same registry, as another screen would be.
    ModelsViewModel onboarding(deps());
    page.downloadModel("ggml-base.bin");
    gate_->push(Report{25, 100});
    ASSERT_TRUE(EventLoop::waitFor([&] { return page.downloadProgress == 0.25; }));
    onboarding.downloadModel("ggml-base.bin");
    // The joiner hears how far the transfer is at once.
    EXPECT_EQ(onboarding.downloadProgress, 0.25);
    // Neither may delete what is being written.
    page.deleteModel("ggml-base.bin");
    // Refused because the shared registry still holds the transfer, although this page started it
    // itself.
    EXPECT_EQ(page.error, "Failed to delete model: the model is being downloaded");
    gate_->push(Report{75, 100});
    ASSERT_TRUE(EventLoop::waitFor([&] { return onboarding.downloadProgress == 0.75; }));
    gate_->push(Finish{});
    ASSERT_TRUE(
        EventLoop::waitFor([&] { return !page.downloadingModel && !onboarding.downloadingModel; }));
    // Both view models were served by a single run of the gate.
    EXPECT_EQ(gate_->started(), 1);
    EXPECT_TRUE(onboarding.managedModels()[0].isDownloaded);
}

TEST_F(ModelsViewModelTest, CancelStopsTheTransferOnlyWhenNobodyElseWaits) {
    auto page = std::make_unique<ModelsViewModel>(deps());
    auto onboarding = std::make_unique<ModelsViewModel>(deps());
    page->downloadModel("ggml-base.bin");
    onboarding->downloadModel("ggml-base.bin");
    // Only the withdrawing view model stops waiting; the page still holds the transfer, so nothing
    // is stopped.
    onboarding->cancelDownloads();
    EXPECT_FALSE(onboarding->downloadingModel);
    gate_->push(Report{10, 100});
    ASSERT_TRUE(EventLoop::waitFor([&] { return page->downloadProgress == 0.1; }));
    EXPECT_EQ(gate_->stopped(), 0);
    // The page going away stops nothing; the last one waiting withdrawing does.
    auto other = std::make_unique<ModelsViewModel>(deps());
    other->downloadModel("ggml-base.bin");
    page.reset();
    gate_->push(Report{20, 100});
    ASSERT_TRUE(EventLoop::waitFor([&] { return other->downloadProgress == 0.2; }));
    EXPECT_EQ(gate_->stopped(), 0);
    other->cancelDownloads();
    // Only the last waiter's cancel stops the gate. The registry entry then goes away and, as the
    // gate never finished, the file stays off disk.
    ASSERT_TRUE(EventLoop::waitFor([&] { return gate_->stopped() == 1; }));
    ASSERT_TRUE(EventLoop::waitFor([&] { return !registry_.isRunning("whisper:ggml-base.bin"); }));
    EXPECT_FALSE(files_->availableModels()[0].is_downloaded);
}

// Destroying the only waiter does not cancel, unlike cancelDownloads. Both transfers run to their
// end, the base file lands on disk and neither gate is stopped.
TEST_F(ModelsViewModelTest, ViewModelDestroyedMidDownload) {
    auto vm = std::make_unique<ModelsViewModel>(deps());
    vm->downloadModel("ggml-base.bin");
    vm->downloadParakeet();
    gate_->push(Report{10, 100});
    parakeetGate_->push(Report{1, 10});
    vm.reset();
    gate_->push(Finish{});
    parakeetGate_->push(Finish{});
    ASSERT_TRUE(EventLoop::waitFor([&] {
        return !registry_.isRunning("whisper:ggml-base.bin") && !registry_.isRunning("parakeet:v3");
    }));
    EXPECT_TRUE(files_->availableModels()[0].is_downloaded);
    EXPECT_EQ(gate_->stopped() + parakeetGate_->stopped(), 0);
}

TEST_F(ModelsViewModelTest, ParakeetProgressIsClamped) {
    ModelsViewModel vm(deps());
    vm.downloadParakeet();
    EXPECT_TRUE(vm.parakeetDownloading);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 3/10 gives 0.3. -5/10 clamps to 0. 0.5/0.5 and 15/10 clamp to 1. A NaN fraction becomes 1.
    const std::vector<std::pair<Report, double>> cases = {{{3, 10}, 0.3},  {{-5, 10}, 0},
                                                          {{0.5, 0.5}, 1}, {{15, 10}, 1},
                                                          {{0.2, 1}, 0.2}, {{nan, 1}, 1}};
    for (const auto& [report, expected] : cases) {
        parakeetGate_->push(report);
        ASSERT_TRUE(EventLoop::waitFor([&] { return vm.parakeetProgress == expected; }))
            << report.downloaded << "/" << report.total;
        // Back to a known value, so the next case shows its own effect.
        parakeetGate_->push(Report{0.5, 1});
        ASSERT_TRUE(EventLoop::waitFor([&] { return vm.parakeetProgress == 0.5; }));
    }
    parakeetGate_->push(Finish{});
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.parakeetDownloading; }));
    EXPECT_TRUE(vm.parakeetDownloaded);
    EXPECT_TRUE(vm.managedModels().back().isDownloaded);
}

TEST_F(ModelsViewModelTest, ParakeetForcesOnlyAPartialFolderAndDeletes) {
    ModelsViewModel vm(deps());
    const fs::path folder = dir_.path() / "parakeet-tdt-0.6b-v3";
    struct Case {
        const char* name;
        bool partial, complete, force;
    };
    // Absent and complete folders are fetched without force; only a folder without its marker is
    // fetched with force. A complete folder still calls the fetch, with force false.
    for (const Case& c : {Case{"absent", false, false, false}, Case{"partial", true, false, true},
                          Case{"complete", true, true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (c.partial) fs::create_directories(folder);
        if (c.complete) std::ofstream(folder / "complete") << "x";
        forced_.clear();
        vm.downloadParakeet();
        parakeetGate_->push(Finish{});
        ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.parakeetDownloading; }));
        ASSERT_EQ(forced_, std::vector<bool>{c.force});
    }
    EXPECT_EQ(vm.error, std::nullopt);

    activating_ = "parakeet:v3";
    vm.deleteParakeet();
    // Refused while "parakeet:v3" is being activated; the folder stays.
    EXPECT_EQ(vm.error, "Failed to delete model: the model is being activated");
    EXPECT_TRUE(fs::exists(folder));
    activating_.clear();
    // Cleared, so the check after the third deletion shows that deletion set no error.
    vm.error.reset();
    vm.deleteParakeet();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(vm.parakeetDownloaded);
    // A folder that is not there is no failure.
    vm.deleteParakeet();
    EXPECT_EQ(vm.error, std::nullopt);
}

TEST_F(ModelsViewModelTest, FailedParakeetDownloadKeepsItsState) {
    ModelsViewModel vm(deps());
    vm.downloadParakeet();
    parakeetGate_->push(Report{4, 10});
    parakeetGate_->push(Fail{});
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.parakeetDownloading; }));
    // The view model adds the "Parakeet download failed: " prefix to the gate's failure text.
    EXPECT_EQ(vm.error,
              "Parakeet download failed: QuorvaleCore.CoreError.DownloadFailed(message: "
              "\"HTTP error: 404 Not Found\")");
    // The last reported fraction stays after a failure, instead of going back to 0.
    EXPECT_EQ(vm.parakeetProgress, 0.4);
    EXPECT_FALSE(vm.parakeetDownloaded);
}

}  // namespace
}  // namespace parlowen
