// Loading the online diarizer's models from the loopback hub: the folder rule, the three
// download operations, cache recovery and the default configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/diarization/online/DiarizerModels.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::testing::ModelWriter;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Repository that SetUp publishes on the fixture's hub server; the two folder names after it are
// the model folders inside it, which the tests look for on disk.
const std::string kRemote = "Veltrion/speaker-diarization-coreml";
const std::string kSegmentation = "pyannote_segmentation.mlmodelc";
const std::string kEmbedding = "wespeaker_v2.mlmodelc";

// Writes a minimal model folder with one operation on x and a constant. Passing an operation name
// the loader does not support, as the recovery test does with "frobnicate", gives a model that
// fails for a reason other than damage.
void writeModel(const fs::path& folder, const std::string& op = "add") {
    ModelWriter w;
    w.input("x", "fp32", {1, 3});
    w.op("y", ModelWriter::type("fp32", {1, 3}), op, {{"x", "x"}, {"y", ModelWriter::fp32(1)}});
    w.output("y");
    w.write(folder);
}

// Every load in these tests passes this CPU-only configuration, so defaultConfiguration is checked
// only by its own test and never used to load.
platform::ml::ModelConfiguration cpu() {
    platform::ml::ModelConfiguration c;
    c.computeUnits = ComputeUnits::cpuOnly;
    return c;
}

// SetUp writes both models into a staging folder and publishes them as the repository's folders,
// so models() starts without them and every operation must fetch them. TearDown requires the
// neighbour file planted in models() to be unchanged, so every test also checks that nothing
// outside the target folder is deleted or rewritten.
class DiarizerModelsTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        writeModel(staging_.path() / kSegmentation);
        writeModel(staging_.path() / kEmbedding);
        hubtest::FakeRepo repo(kRemote);
        repo.folder(kSegmentation, staging_.path() / kSegmentation);
        repo.folder(kEmbedding, staging_.path() / kEmbedding);
        repo.publish(server());
        hubtest::writeFile(models() / "neighbour" / "keep.bin", "n");
    }
    void TearDown() override {
        EXPECT_EQ(hubtest::readFile(models() / "neighbour" / "keep.bin"), "n");
        HubFixture::TearDown();
    }
    testsupport::TempDir staging_;
};

// Setting CI to the empty string still counts as running under CI and gives cpuAndNeuralEngine.
// Only with CI unset does ComputeUnits::all come back, and low-precision GPU accumulation stays on
// either way.
TEST_F(DiarizerModelsTest, DefaultConfigurationFollowsCI) {
    ::setenv("CI", "", 1);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits,
              ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    ::unsetenv("CI");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
}

// Each operation runs twice: once into a folder already named speaker-diarization and once into
// another folder. Each run must end with the models in the repository folder, leave sibling files
// alone and log the same lines.
TEST_F(DiarizerModelsTest, DownloadsIntoTheRepositoryFolderAndNothingBesideIt) {
    using Operation = DiarizerModels (*)(const std::optional<fs::path>&,
                                         const std::optional<platform::ml::ModelConfiguration>&,
                                         const DownloadUtils::ProgressHandler&);
    // The three operations share one signature, so one function pointer type lets the loop drive
    // them alike.
    const std::pair<const char*, Operation> operations[] = {
        {"download", &DiarizerModels::download},
        {"downloadIfNeeded", &DiarizerModels::downloadIfNeeded},
        {"load", &DiarizerModels::load},
    };
    std::vector<std::vector<std::string>> logs;
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // A folder named like the repository is the repository folder itself.
        const fs::path named = models() / name / "speaker-diarization";
        // Any other folder receives the repository folder inside it.
        const fs::path other = models() / name / "mine";
        hubtest::writeFile(models() / name / "beside.txt", "b");
        for (const auto& [directory, repoFolder] :
             {std::pair{named, named}, std::pair{other, other / "speaker-diarization"}}) {
            log().clear();
            const auto loaded = operation(directory, cpu(), {});
            ASSERT_TRUE(loaded.segmentationModel && loaded.embeddingModel);
            EXPECT_GE(loaded.compilationDuration, 0.0);
            // A coremldata.bin under each model folder shows the models landed at repoFolder and
            // not elsewhere.
            EXPECT_TRUE(fs::exists(repoFolder / kSegmentation / "coremldata.bin"));
            EXPECT_TRUE(fs::exists(repoFolder / kEmbedding / "coremldata.bin"));
            std::vector<std::string> lines;
            for (auto& line : log().messages("DiarizerModels")) {
                // The host line is written once per process, by whichever load comes first.
                if (!line.starts_with("Host environment")) lines.push_back(line);
            }
            logs.push_back(lines);
        }
        // The named folder is not nested into itself, and the other folder holds no model
        // directly, only the repository folder.
        EXPECT_FALSE(fs::exists(named / "speaker-diarization"));
        EXPECT_FALSE(fs::exists(other / kSegmentation));
        EXPECT_EQ(hubtest::readFile(models() / name / "beside.txt"), "b");
        std::set<std::string> entries;
        for (const auto& e : fs::directory_iterator(models() / name)) {
            entries.insert(e.path().filename().string());
        }
        // Exactly these three names, so no operation left any other file or folder beside the
        // target.
        EXPECT_EQ(entries, (std::set<std::string>{"beside.txt", "mine", "speaker-diarization"}));
    }
    // Every run, whatever the operation or folder, logged the same sequence as the first, host
    // line excepted.
    for (const auto& lines : logs) {
        EXPECT_EQ(lines, logs.front());
        EXPECT_THAT(lines, Contains("Checking for diarizer models..."));
    }
}

// A damaged embedding folder, with garbage weights and no coremldata.bin, is deleted and
// downloaded again, and three log lines record this. A model with an unsupported operation instead
// throws unsupportedOperation and keeps the folder and its other files.
TEST_F(DiarizerModelsTest, RecoversOnceFromADamagedFolderButNotFromAnUnsupportedModel) {
    const fs::path folder = models() / "speaker-diarization";
    writeModel(folder / kSegmentation);
    writeModel(folder / kEmbedding);
    hubtest::writeFile(folder / kEmbedding / "weights" / "weight.bin", "garbage");
    fs::remove(folder / kEmbedding / "coremldata.bin");
    const auto loaded = DiarizerModels::download(folder, cpu());
    EXPECT_TRUE(loaded.embeddingModel);
    const auto lines = log().messages("DiarizerModels");
    EXPECT_THAT(lines, Contains(HasSubstr("First load failed: ")));
    EXPECT_THAT(lines, Contains("Deleting cache and re-downloading\u2026"));
    EXPECT_THAT(lines, Contains("Successfully deleted corrupted cache at " + folder.string()));

    log().clear();
    // The embedding folder is rewritten whole, but with an operation the loader does not support.
    writeModel(folder / kEmbedding, "frobnicate");
    hubtest::writeFile(folder / "notes.txt", "kept");
    try {
        DiarizerModels::download(folder, cpu());
        ADD_FAILURE() << "loaded";
    } catch (const platform::ml::MLError& e) {
        EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::unsupportedOperation);
    }
    // notes.txt survives and no deletion line is logged, so this failure was not treated as a
    // damaged cache.
    EXPECT_EQ(hubtest::readFile(folder / "notes.txt"), "kept");
    EXPECT_THAT(log().messages("DiarizerModels"), Not(Contains(HasSubstr("Deleting cache"))));
}

// Both model folders are given directly, even under different parents, and loading logs that
// predownloaded models are used; a missing segmentation path throws.
TEST_F(DiarizerModelsTest, LoadsFromGivenPaths) {
    writeModel(models() / "a" / kSegmentation);
    writeModel(models() / "b" / kEmbedding);
    const auto loaded =
        DiarizerModels::load(models() / "a" / kSegmentation, models() / "b" / kEmbedding, cpu());
    EXPECT_TRUE(loaded.segmentationModel && loaded.embeddingModel);
    EXPECT_THAT(log().messages("DiarizerModels"), Contains("Loading predownloaded models"));
    EXPECT_THROW(DiarizerModels::load(models() / "missing", models() / "b" / kEmbedding, cpu()),
                 std::exception);
}

}  // namespace
}  // namespace sonaveil
