// Download, load and run compiled models; cache recovery only for damaged folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HubTestSupport.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/FileError.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;
using platform::ml::ComputeUnits;
using platform::ml::testing::ModelWriter;

const std::string kVadRemote = "Veltrion/silero-vad-coreml";
const std::string kVadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// y = x + offset over [1, 3].
void writeAddModel(const fs::path& folder, double offset, const std::string& op = "add") {
    ModelWriter w;
    w.input("x", "fp32", {1, 3});
    w.op("y", ModelWriter::type("fp32", {1, 3}), op,
         {{"x", "x"}, {"y", ModelWriter::fp32(offset)}});
    w.output("y");
    w.write(folder);
}

std::vector<double> run(const platform::ml::Model& model) {
    platform::ml::MultiArray x({1, 3}, platform::ml::MultiArrayDataType::float32);
    for (int i = 0; i < 3; ++i) x.setValue(i, i + 1.0);
    platform::ml::DictionaryFeatureProvider input({{"x", x}});
    const auto output = model.prediction(input);
    const auto y = output->featureValue("y")->multiArrayValue();
    std::vector<double> values;
    for (std::int64_t i = 0; i < y->count(); ++i) values.push_back((*y)[i]);
    return values;
}

class ModelLoadingTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        writeAddModel(staging_.path() / kVadModel, 10);
        hubtest::FakeRepo repo(kVadRemote);
        repo.folder(kVadModel, staging_.path() / kVadModel);
        repo.publish(server());
        // A neighbouring repository that recovery must leave alone.
        hubtest::writeFile(models() / "kokoro" / "G2PEncoder.mlmodelc" / "coremldata.bin", "k");
        neighbourBefore_ = hubtest::snapshot(models() / "kokoro");
    }
    void TearDown() override {
        EXPECT_EQ(hubtest::snapshot(models() / "kokoro"), neighbourBefore_);
        HubFixture::TearDown();
    }
    fs::path vadFolder() const { return models() / "silero-vad"; }

    testsupport::TempDir staging_;
    std::map<std::string, long long> neighbourBefore_;
};

TEST_F(ModelLoadingTest, DownloadsLoadsAndPredicts) {
    std::vector<Progress> reports;
    const auto loaded = DownloadUtils::loadModelsWithCacheRecovery(
        Repo::vad, {kVadModel}, models(), ComputeUnits::cpuOnly, std::nullopt,
        [&](const Progress& p) { reports.push_back(p); });
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_THAT(run(*loaded.at(kVadModel)), ElementsAre(11, 12, 13));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().phase, Phase::listing());
    EXPECT_EQ(reports[reports.size() - 2].phase, Phase::compiling(kVadModel));
    EXPECT_EQ(reports[reports.size() - 2].fractionCompleted, 0.5);
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Models not found in cache at " + vadFolder().string()));
}

TEST_F(ModelLoadingTest, ModelsOnDiskLoadWithoutTheNetwork) {
    writeAddModel(vadFolder() / kVadModel, 1);
    writeAddModel(vadFolder() / "Extra1.mlmodelc", 2);
    writeAddModel(vadFolder() / "Extra2.mlmodelc", 3);
    std::vector<Progress> reports;
    const auto loaded = DownloadUtils::loadModels(
        Repo::vad, {kVadModel, "Extra1.mlmodelc", "Extra2.mlmodelc"}, models(),
        ComputeUnits::cpuOnly, std::nullopt, [&](const Progress& p) { reports.push_back(p); });
    EXPECT_THAT(run(*loaded.at("Extra2.mlmodelc")), ElementsAre(4, 5, 6));
    EXPECT_THAT(server().requests(), ElementsAre());
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].phase, Phase::downloading(0, 0));
    const double expected[] = {0.5, 0.5, 0.5 + 0.5 / 3, 0.5 + 1.0 / 3, 1.0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(reports[i].fractionCompleted, expected[i]);
    EXPECT_EQ(reports[2].phase, Phase::compiling("Extra1.mlmodelc"));
    EXPECT_EQ(reports[4].phase, Phase::compiling(""));
    const auto messages = log().messages("DownloadUtils");
    EXPECT_THAT(messages, Contains("Found silero-vad locally, no download needed"));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("Compiled model ") &&
                                       m.find(" ms :: ") != std::string::npos;
                            }),
              3);
}

TEST_F(ModelLoadingTest, BrokenFoldersFailWithTheirFileErrors) {
    struct Case {
        const char* label;
        std::function<void()> damage;
        FileError::Code code;
        std::string description;
    };
    const Case cases[] = {
        {"no marker", [&] { fs::remove(vadFolder() / kVadModel / "coremldata.bin"); },
         FileError::Code::fileReadCorruptFile, "Missing coremldata.bin in model: " + kVadModel},
        {"plain file",
         [&] {
             fs::remove_all(vadFolder() / kVadModel);
             hubtest::writeFile(vadFolder() / kVadModel, "x");
         },
         FileError::Code::fileReadCorruptFile, "Model path is not a directory: " + kVadModel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(vadFolder());
        writeAddModel(vadFolder() / kVadModel, 1);
        c.damage();
        try {
            DownloadUtils::loadModels(Repo::vad, {kVadModel}, models(), ComputeUnits::cpuOnly);
            ADD_FAILURE() << "load succeeded";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.description);
        }
    }
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Missing coremldata.bin in " + kVadModel));
}

TEST_F(ModelLoadingTest, RecoveryReplacesADamagedFolderOnce) {
    writeAddModel(vadFolder() / kVadModel, 1);
    fs::remove(vadFolder() / kVadModel / "coremldata.bin");
    hubtest::writeFile(vadFolder() / kVadModel / "weights" / "weight.bin", "garbage");
    const auto loaded = DownloadUtils::loadModelsWithCacheRecovery(Repo::vad, {kVadModel}, models(),
                                                                   ComputeUnits::cpuOnly);
    EXPECT_THAT(run(*loaded.at(kVadModel)), ElementsAre(11, 12, 13));
    const auto messages = log().messages("DownloadUtils");
    EXPECT_THAT(messages,
                Contains("First load failed: Missing coremldata.bin in model: " + kVadModel));
    EXPECT_THAT(messages, Contains("Deleting cache and re-downloading\u2026"));
    EXPECT_THAT(messages,
                Contains("Successfully deleted corrupted cache at " + vadFolder().string()));

    // A second failure is the one reported; there is no third attempt.
    fs::remove(vadFolder() / kVadModel / "coremldata.bin");
    server().route(hubtest::FakeRepo::fileKey(kVadRemote, kVadModel + "/coremldata.bin"), {404});
    EXPECT_THROW(DownloadUtils::loadModelsWithCacheRecovery(Repo::vad, {kVadModel}, models(),
                                                            ComputeUnits::cpuOnly),
                 DownloadUtils::HuggingFaceDownloadError);
}

TEST_F(ModelLoadingTest, NoRecoveryAfterCancellationNetworkOrUnsupportedModel) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::stop_source stop;
        std::function<void(const std::exception_ptr&)> check;
    };
    std::stop_source cancelled;
    cancelled.request_stop();
    Case cases[] = {
        {"cancelled", [] {}, cancelled,
         [](const std::exception_ptr& e) {
             EXPECT_THROW(std::rethrow_exception(e), CancellationError);
         }},
        {"hub unavailable",
         [&] {
             fs::remove_all(vadFolder() / kVadModel);
             server().route(hubtest::FakeRepo::listingKey(kVadRemote, ""), {503});
         },
         {},
         [](const std::exception_ptr& e) {
             EXPECT_THROW(std::rethrow_exception(e), DownloadUtils::HuggingFaceDownloadError);
         }},
        {"operation this runtime lacks",
         [&] { writeAddModel(vadFolder() / kVadModel, 1, "frobnicate"); },
         {},
         [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const platform::ml::MLError& error) {
                 EXPECT_EQ(error.kind(), platform::ml::MLError::Kind::unsupportedOperation);
             }
         }},
        {"compiled folder of another form, without a program",
         [&] { fs::remove(vadFolder() / kVadModel / "model.mil"); },
         {},
         [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const platform::ml::MLError& error) {
                 EXPECT_EQ(error.kind(), platform::ml::MLError::Kind::unsupportedFormat);
                 EXPECT_THAT(error.what(), HasSubstr("has no program model.mil"));
             }
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(vadFolder());
        writeAddModel(vadFolder() / kVadModel, 1);
        hubtest::writeFile(vadFolder() / "notes.txt", "kept");
        c.prepare();
        log().clear();
        std::exception_ptr failure;
        try {
            DownloadUtils::loadModelsWithCacheRecovery(Repo::vad, {kVadModel}, models(),
                                                       ComputeUnits::cpuOnly, std::nullopt, {},
                                                       c.stop.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        c.check(failure);
        EXPECT_EQ(hubtest::readFile(vadFolder() / "notes.txt"), "kept");
        for (const auto& m : log().messages("DownloadUtils")) {
            EXPECT_THAT(m, ::testing::Not(HasSubstr("Deleting cache")));
        }
    }
}

}  // namespace
}  // namespace sonaveil
