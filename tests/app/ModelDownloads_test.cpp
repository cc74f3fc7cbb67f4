// Real downloads through the Models view model: a Whisper model from a loopback stand-in for
// its host, and the Parakeet set from a loopback model hub, while the Parakeet engine asks for
// the same set.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "DecimalCommaLocale.hpp"
#include "ParakeetTestSupport.hpp"
#include "ServiceTestSupport.hpp"
#include "WhisperHostSupport.hpp"
#include "common/ErrorDescription.hpp"
#include "dictation/ParakeetEngine.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using testing::EventLoop;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ModelDownloadsTest, WhisperModelFromTheLoopbackHost) {
    EventLoop loop;
    testing::PrivateUserFolders folders;
    testing::LoopbackWhisperHost host;
    const fs::path served = host.serveBase(3'500'000);
    const fs::path modelsDir = folders.path() / "models";
    ModelDownloadRegistry registry;
    auto deps = ModelsViewModelDependencies::standard();
    deps.makeDownloader = [&] { return coreModelFiles(host.downloader(modelsDir)); };
    deps.registry = &registry;
    ModelsViewModel vm(deps);
    ASSERT_EQ(vm.models.size(), 3u);
    EXPECT_FALSE(vm.models[0].is_downloaded);

    std::vector<double> fractions;
    QObject::connect(&vm, &ModelsViewModel::changed, [&] {
        if (vm.downloadingModel && (fractions.empty() || fractions.back() != vm.downloadProgress))
            fractions.push_back(vm.downloadProgress);
    });
    vm.downloadModel("ggml-base.bin");
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.downloadingModel; }));
    EXPECT_EQ(vm.error, std::nullopt);
    // One report per megabyte and one at the end, rising to the whole file.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(vm.models[0].is_downloaded);
    EXPECT_TRUE(vm.managedModels()[0].isDownloaded);
    EXPECT_EQ(readAll(modelsDir / "ggml-base.bin"), readAll(served));
    // No Core ML here: the encoder archive beside the model is not fetched.
    EXPECT_FALSE(fs::exists(modelsDir / "ggml-base-encoder.mlmodelc"));
}

class ParakeetDownloadsTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The private folders point the hub at a closed port; the fixture's override wins.
        const fs::path set = sonaveil::test::writeV3ModelSet(
            staging_.path(), R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world"})");
        hubtest::FakeRepo(kRemote).contents(set).publish(server());
    }
    std::size_t weightRequests() {
        return server().requestCount(
            hubtest::FakeRepo::fileKey(kRemote, "Encoder.mlmodelc/weights/weight.bin"));
    }

    const std::string kRemote = "Veltrion/parakeet-tdt-0.6b-v3-coreml";
    EventLoop loop_;
    testing::PrivateUserFolders folders_;
    ::testsupport::TempDir staging_;
    ModelDownloadRegistry registry_;
};

// The page and the engine ask for the set at once: one transfer serves both, the engine's
// load waits for it, and a half-written folder is never removed under it. All of it under a
// German locale (decimal comma), as the application runs on such a desktop: the set's program
// text holds decimal and hexadecimal float literals.
TEST_F(ParakeetDownloadsTest, ThePageAndTheEngineShareOneTransfer) {
    ::testsupport::DecimalCommaLocale german;
    ASSERT_EQ(german.problem(), "");
    const fs::path folder =
        sonaveil::MLModelConfigurationUtils::defaultModelsDirectory(sonaveil::Repo::parakeetV3);
    auto deps = ModelsViewModelDependencies::standard();
    deps.makeDownloader = []() -> std::shared_ptr<WhisperModelFiles> { return nullptr; };
    deps.registry = &registry_;
    std::vector<bool> forced;
    const auto fetch = deps.downloadParakeet;
    deps.downloadParakeet = [&forced, fetch](bool force, const std::function<void(double)>& p,
                                             std::stop_token stop) {
        forced.push_back(force);
        fetch(force, p, std::move(stop));
    };
    ModelsViewModel vm(deps);
    EXPECT_FALSE(vm.parakeetDownloaded);

    // A half-written folder from an earlier run, as the engine finds it.
    hubtest::writeFile(folder / "Encoder.mlmodelc" / "weights" / "weight.bin", "partial");
    ParakeetEngine engine(&registry_);
    testing::Awaited<void> loaded;
    engine.loadModel("v3", loaded.completion());
    EXPECT_TRUE(registry_.isRunning("parakeet:v3"));
    std::vector<double> progress;
    QObject::connect(&vm, &ModelsViewModel::changed, [&] {
        if (vm.parakeetDownloading) progress.push_back(vm.parakeetProgress);
    });
    vm.downloadParakeet();
    ASSERT_TRUE(loaded.wait());
    ASSERT_TRUE(loaded.outcome->ok()) << errorDescription(loaded.outcome->error());
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.parakeetDownloading; }));

    EXPECT_EQ(vm.error, std::nullopt);
    EXPECT_TRUE(vm.parakeetDownloaded);
    EXPECT_TRUE(vm.managedModels().back().isDownloaded);
    EXPECT_TRUE(forced.empty()) << "the page joined the engine's fetch instead of its own";
    EXPECT_EQ(weightRequests(), 1u);
    EXPECT_FALSE(progress.empty());
    for (double p : progress) EXPECT_TRUE(p >= 0 && p <= 1) << p;
    EXPECT_TRUE(engine.isModelLoaded());
    testing::Awaited<std::string> text;
    engine.transcribe(testing::parakeetRecording(), text.completion());
    ASSERT_TRUE(text.wait());
    ASSERT_TRUE(text.outcome->ok()) << errorDescription(text.outcome->error());
    EXPECT_EQ(text.outcome->value(), testing::kParakeetText);

    // On disk now: a second download asks the hub for nothing.
    server().clearRequests();
    vm.downloadParakeet();
    ASSERT_TRUE(EventLoop::waitFor([&] { return !vm.parakeetDownloading; }));
    EXPECT_EQ(weightRequests(), 0u);
    EXPECT_TRUE(vm.parakeetDownloaded);
}

}  // namespace
}  // namespace parlowen
