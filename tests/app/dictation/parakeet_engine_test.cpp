// The Parakeet engine on synthetic model sets in a private data folder.
#include "ParakeetTestSupport.hpp"

#include <gtest/gtest.h>

#include "ServiceTestSupport.hpp"
#include "common/ErrorDescription.hpp"
#include "dictation/ParakeetEngine.hpp"
#include "dictation/ParakeetEngineError.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using sonaveil::AsrModels;
using sonaveil::AsrModelVersion;
using testing::Awaited;
using testing::EventLoop;
using Kind = ParakeetEngineError::Kind;

class ParakeetEngineTest : public ::testing::Test {
  protected:
    // Starts loadModel and blocks until its completion arrives. A missed completion fails the
    // test, but the Awaited is still returned so callers can read its outcome or errorAs.
    Awaited<void> load(const std::string& version) {
        Awaited<void> loaded;
        engine.loadModel(version, loaded.completion());
        EXPECT_TRUE(loaded.wait());
        return loaded;
    }
    // Defaults to the shared synthetic recording; the samples are moved into the engine, so each
    // call needs its own vector.
    Awaited<std::string> transcribe(std::vector<float> samples = testing::parakeetRecording()) {
        Awaited<std::string> text;
        engine.transcribe(std::move(samples), text.completion());
        EXPECT_TRUE(text.wait());
        return text;
    }
    // Checks both the error kind and the exact message. The ASSERT returns only from this helper,
    // so the message check is skipped when the outcome carries no ParakeetEngineError.
    static void expectNotLoaded(Awaited<std::string>& text) {
        const auto error = text.errorAs<ParakeetEngineError>();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), Kind::modelNotLoaded);
        EXPECT_STREQ(error->what(), "Parakeet model is not loaded. Call loadModel(_:) first.");
    }

    // Members are built in declaration order and destroyed in reverse, so the engine is created
    // after, and destroyed before, the loop and the private folders.
    EventLoop loop;
    testing::PrivateUserFolders folders;
    ParakeetEngine engine;
};

TEST_F(ParakeetEngineTest, VersionStringsSelectTheirModelFolder) {
    // Matching is exact and case-sensitive: only "v2" picks v2, while "V2", the empty string and
    // any unknown string all fall back to v3.
    for (const auto& [version, expected] :
         {std::pair<const char*, AsrModelVersion>{"v2", AsrModelVersion::v2},
          {"v3", AsrModelVersion::v3},
          {"V2", AsrModelVersion::v3},
          {"", AsrModelVersion::v3},
          {"latest", AsrModelVersion::v3}}) {
        EXPECT_EQ(ParakeetEngine::modelVersion(version), expected) << version;
        // A version's folder is the library's default cache folder for the version it maps to, so
        // "latest" shares v3's folder.
        EXPECT_EQ(ParakeetEngine::modelsDirectory(version),
                  AsrModels::defaultCacheDirectory(expected));
    }
    // The folder is inside the private data folder, never the user's own.
    EXPECT_EQ(ParakeetEngine::modelsDirectory("v3").string().rfind(folders.path().string(), 0), 0u);
}

TEST_F(ParakeetEngineTest, LoadsTranscribesAndUnloadsAModelSetOnDisk) {
    EXPECT_EQ(engine.kind(), TranscriptionEngineKind::parakeet);
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_EQ(engine.modelName(), std::nullopt);
    EXPECT_FALSE(engine.isModelDownloaded("v3"));
    auto before = transcribe();
    // Before anything is installed, a transcription fails as not loaded rather than as a missing
    // file.
    expectNotLoaded(before);

    // Only a v3 set is installed, which is why v2 still reports as not downloaded below.
    testing::installParakeetModelSet(folders.path());
    EXPECT_TRUE(engine.isModelDownloaded("v3"));
    EXPECT_FALSE(engine.isModelDownloaded("v2"));

    auto loaded = load("v3");
    ASSERT_TRUE(loaded.outcome->ok()) << errorDescription(loaded.outcome->error());
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_EQ(engine.modelName(), "Parakeet TDT 0.6b v3");

    // Each recording starts from a fresh decoder state: the same input gives the same text.
    for (int round = 0; round < 2; ++round) {
        auto text = transcribe();
        ASSERT_TRUE(text.outcome->ok()) << errorDescription(text.outcome->error());
        EXPECT_EQ(text.outcome->value(), testing::kParakeetText) << "round " << round;
    }

    // A second load replaces the transcriber; the name carries the string given.
    auto again = load("v3-custom");
    ASSERT_TRUE(again.outcome->ok()) << errorDescription(again.outcome->error());
    // The model name is the fixed prefix plus the version string exactly as passed, even though
    // "v3-custom" maps to the v3 folder.
    EXPECT_EQ(engine.modelName(), "Parakeet TDT 0.6b v3-custom");

    engine.unloadModel();
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_EQ(engine.modelName(), std::nullopt);
    auto after = transcribe();
    expectNotLoaded(after);
    engine.unloadModel();  // nothing held: nothing happens
    EXPECT_FALSE(engine.isModelLoaded());
}

TEST_F(ParakeetEngineTest, AnIncompleteFolderIsRemovedAndTheLoadFails) {
    const auto folder = testing::installParakeetModelSet(folders.path());
    // Removing the decoder makes the set incomplete. The stray .part file lets the test see that
    // the failed load removed the folder's contents.
    fs::remove_all(folder / "Decoder.mlmodelc");
    std::ofstream(folder / "left-over.part") << "partial";
    EXPECT_FALSE(engine.isModelDownloaded("v3"));

    auto loaded = load("v3");
    const auto error = loaded.errorAs<ParakeetEngineError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::modelLoadFailed);
    // The message must start with the load-failure prefix; the wrapped cause that follows is not
    // pinned down.
    EXPECT_EQ(std::string(error->what()).rfind("Failed to load the Parakeet model: ", 0), 0u)
        << error->what();
    // An incomplete folder is a plain load failure, not one the runtime refused.
    EXPECT_FALSE(error->unsupportedByRuntime());
    EXPECT_FALSE(fs::exists(folder / "left-over.part"));
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_EQ(engine.modelName(), std::nullopt);
}

// Model files this runtime cannot run give a load error that says so; a transcriber that was
// loaded before stays in use.
TEST_F(ParakeetEngineTest, ModelFilesTheRuntimeCannotRunAreAClearLoadError) {
    const auto folder = testing::installParakeetModelSet(folders.path());
    ASSERT_TRUE(load("v3").outcome->ok());

    // The set stays complete, so it still counts as downloaded and the failure only shows at load
    // time.
    testing::makeEncoderUnsupported(folder);
    EXPECT_TRUE(engine.isModelDownloaded("v3")) << "the set is complete, only not runnable";
    auto reload = load("v3-next");
    const auto error = reload.errorAs<ParakeetEngineError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::modelLoadFailed);
    EXPECT_TRUE(error->unsupportedByRuntime());
    const std::string text = error->what();
    EXPECT_EQ(text.rfind("Failed to load the Parakeet model: the model files cannot run on this "
                         "system's model runtime (",
                         0),
              0u)
        << text;
    // The runtime's own reason, naming the operation it cannot run, is carried inside the
    // parentheses.
    EXPECT_NE(text.find("holographic_matmul"), std::string::npos) << text;

    // The failed reload leaves the earlier transcriber in place, still named "v3" and not
    // "v3-next", and it still transcribes.
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_EQ(engine.modelName(), "Parakeet TDT 0.6b v3");
    auto still = transcribe();
    ASSERT_TRUE(still.outcome->ok()) << errorDescription(still.outcome->error());
    EXPECT_EQ(still.outcome->value(), testing::kParakeetText);
}

// Each factory that takes a cause appends that cause's what() after its own prefix; modelNotLoaded
// takes no cause and has a fixed text.
TEST(ParakeetEngineErrorTest, DescriptionsWrapTheLibraryError) {
    const auto cause = std::make_exception_ptr(std::runtime_error("disk on fire"));
    const std::pair<ParakeetEngineError, std::string> cases[] = {
        {ParakeetEngineError::modelLoadFailed(cause),
         "Failed to load the Parakeet model: disk on fire"},
        {ParakeetEngineError::decoderStateAllocationFailed(cause),
         "Failed to allocate Parakeet decoder state: disk on fire"},
        {ParakeetEngineError::transcriptionFailed(cause),
         "Parakeet transcription failed: disk on fire"},
        {ParakeetEngineError::modelNotLoaded(),
         "Parakeet model is not loaded. Call loadModel(_:) first."},
    };
    // what() returns a C string, and it is compared against the std::string by content.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

}  // namespace
}  // namespace parlowen
