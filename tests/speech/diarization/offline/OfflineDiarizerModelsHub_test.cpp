/*
 * Tests how the offline diarizer manager gets its models from a fake model hub: the first
 * download, reuse of the cache, a forced redownload, concurrent preparation, implicit preparation
 * during a run, and damaged or unsupported cached folders. The fixture publishes a repository of
 * four tiny model folders and a PLDA parameters file to the fake server before each test.
 * segmentationFetches counts the requests for one file of the segmentation model, and the tests
 * use it to tell whether a download happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "TempDir.hpp"
#include "diarization/offline/ToneModelSet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerManager.hpp"

namespace sonaveil {
namespace offlinediarizermodelshub_test {

namespace fs = std::filesystem;
using platform::ml::testing::ModelWriter;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Remote repository name under which the fixture publishes the model set.
const std::string kRemote = "Veltrion/speaker-diarization-coreml";
const std::vector<std::string> kModels = {"Segmentation.mlmodelc", "FBank.mlmodelc",
                                          "Embedding.mlmodelc", "PldaRho.mlmodelc"};

// Writes a minimal one-op model with one input and one output; the op name can be changed so a
// folder holds an operation the runtime does not support.
void writeModel(const fs::path& folder, const std::string& op = "add") {
    ModelWriter w;
    w.input("x", "fp32", {1, 3});
    w.op("y", ModelWriter::type("fp32", {1, 3}), op, {{"x", "x"}, {"y", ModelWriter::fp32(1)}});
    w.output("y");
    w.write(folder);
}

// A parameters file whose psi holds 128 values of 1.0f.
std::string pldaParameters() { return testing::pldaParameters(std::vector<float>(128, 1.0f)); }

// Its SetUp publishes, through the fake server, the four model folders built in the staging
// folder, plus plda-parameters.json.
class OfflineDiarizerModelsHub : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        hubtest::FakeRepo repo(kRemote);
        for (const auto& name : kModels) {
            writeModel(staging_.path() / name);
            repo.folder(name, staging_.path() / name);
        }
        repo.file("plda-parameters.json", pldaParameters());
        repo.publish(server());
    }
    // Local folder the models land in under the models root.
    fs::path repoFolder() const { return models() / "speaker-diarization"; }
    // Requests for this one file stand for fetches of the whole model set.
    std::size_t segmentationFetches() const {
        return server_->requestCount(
            hubtest::FakeRepo::fileKey(kRemote, "Segmentation.mlmodelc/coremldata.bin"));
    }
    std::vector<std::string> lines(const std::string& category) { return log().messages(category); }

    testsupport::TempDir staging_;
};

// The first prepareModels downloads and loads once. A second call reuses the same models, and a
// forced redownload replaces them and clears the local folder.
TEST_F(OfflineDiarizerModelsHub, LoadsTheSetOnceAndSaysWhichComputeUnitsItUses) {
    OfflineDiarizerManager manager;
    manager.prepareModels(models());
    const auto first = manager.models();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_TRUE(first->segmentationModel && first->fbankModel && first->embeddingModel &&
                first->pldaRhoModel);
    // The ready line must name the compile time and the compute units: fbank runs on the CPU only,
    // and the other models use all units.
    const std::regex ready(
        R"(Offline diarization models ready \(compile: \d+\.\d{3}s, computeUnits: segmentation/embedding/plda=\.all, fbank=\.cpuOnly\))");
    int readyLines = 0;
    for (const auto& line : lines("OfflineDiarizerModels")) readyLines += std::regex_match(line, ready);
    EXPECT_EQ(readyLines, 1);
    EXPECT_THAT(lines("OfflineDiarizer"), Contains("Offline diarizer models loaded from " + models().string()));
    // The tiny models cannot run the warm-up; that is only a debug line.
    EXPECT_THAT(lines("OfflineDiarizer"), Contains(HasSubstr("Segmentation prewarm skipped: ")));
    // A first download into an empty cache must not log any cache deletion or overwrite message.
    EXPECT_THAT(lines("DownloadUtils"), Not(Contains(HasSubstr("Failed to delete cache: "))));
    EXPECT_THAT(lines("DownloadUtils"), Not(Contains("Will attempt to overwrite during re-download")));
    EXPECT_EQ(segmentationFetches(), 1u);

    log().clear();
    manager.prepareModels(models());
    // Pointer equality shows that the second call kept the same models object.
    EXPECT_EQ(manager.models(), first);
    EXPECT_EQ(lines("OfflineDiarizer"),
              std::vector<std::string>{"Offline diarizer models already prepared; skipping load"});

    // A file the repository does not hold marks the old folder, so the test can show the forced
    // redownload removed it.
    hubtest::writeFile(repoFolder() / "stale.txt", "old");
    manager.prepareModels(models(), /*forceRedownload=*/true);
    EXPECT_NE(manager.models(), first);
    EXPECT_FALSE(fs::exists(repoFolder() / "stale.txt"));
    EXPECT_EQ(segmentationFetches(), 2u);
}

// Three threads prepare at once, and the server must see only one download.
TEST_F(OfflineDiarizerModelsHub, ConcurrentFirstRunsPrepareTheSetOnce) {
    OfflineDiarizerManager manager;
    std::vector<std::jthread> runs;
    for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&] { manager.prepareModels(models()); });
    }
    // Clearing the vector destroys the jthreads, which joins them before the checks read the
    // result.
    runs.clear();
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(segmentationFetches(), 1u);
}

// The tiny models load but cannot segment: the run fails after preparing them.
TEST_F(OfflineDiarizerModelsHub, ARunWithoutModelsPreparesThemFirst) {
    // XDG_DATA_HOME is saved and redirected to the sandbox so a run without models downloads
    // there, and it is restored right after the call.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (sandbox_.path() / "data").c_str(), 1);
    OfflineDiarizerManager manager;
    // The run throws, but only after preparing models, which the checks below confirm.
    EXPECT_ANY_THROW((void)manager.process(std::vector<float>(16000, 0.1f)));
    if (previous) {
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(segmentationFetches(), 1u);
    EXPECT_THAT(lines("OfflineDiarizerModels"),
                Contains(HasSubstr("Loading offline diarization models from " +
                                   (sandbox_.path() / "data").string())));
}

// A folder missing a model file is deleted and fetched again, while a folder that loads to an
// unsupported operation is kept untouched and not fetched again.
TEST_F(OfflineDiarizerModelsHub, ADamagedFolderIsFetchedAgainAnUnsupportedOneIsKept) {
    for (const auto& name : kModels) writeModel(repoFolder() / name);
    hubtest::writeFile(repoFolder() / "plda-parameters.json", pldaParameters());
    // Removing this file from the pre-seeded folder makes the cached set count as corrupted.
    fs::remove(repoFolder() / "Segmentation.mlmodelc" / "coremldata.bin");
    {
        OfflineDiarizerManager manager;
        manager.prepareModels(models());
        EXPECT_TRUE(manager.models());
        EXPECT_EQ(segmentationFetches(), 1u);
        EXPECT_THAT(lines("DownloadUtils"),
                    Contains("Successfully deleted corrupted cache at " + repoFolder().string()));
    }

    // The log and the request record are cleared so the second part sees only its own activity.
    log().clear();
    server().clearRequests();
    // The embedding model is rewritten with an op the runtime rejects, giving an
    // unsupportedOperation load error instead of a missing file.
    writeModel(repoFolder() / "Embedding.mlmodelc", "frobnicate");
    hubtest::writeFile(repoFolder() / "notes.txt", "kept");
    OfflineDiarizerManager manager;
    try {
        manager.prepareModels(models());
        ADD_FAILURE() << "loaded";
    } catch (const platform::ml::MLError& e) {
        EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::unsupportedOperation);
        EXPECT_THAT(e.what(), MatchesRegex("operation 'frobnicate' \\(line [0-9]+\\) is not "
                                           "supported by this runtime"));
    }
    EXPECT_FALSE(manager.models());
    EXPECT_EQ(hubtest::readFile(repoFolder() / "notes.txt"), "kept");
    EXPECT_THAT(hubtest::readFile(repoFolder() / "Embedding.mlmodelc" / "model.mil"),
                HasSubstr("frobnicate"));
    // No requests show the unsupported folder was not fetched again.
    EXPECT_TRUE(server().requestKeys().empty());
    EXPECT_THAT(lines("OfflineDiarizer"), Contains(HasSubstr("Fallback offline diarizer model load failed: ")));
}

}  // namespace offlinediarizermodelshub_test
}  // namespace sonaveil
