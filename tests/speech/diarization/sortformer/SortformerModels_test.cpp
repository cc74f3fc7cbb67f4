/*
 * Checks how SortformerModels feeds the main model: padding to fixed input shapes, true-length
 * inputs and empty memories, both output namings, and the clamping of the reported chunk length.
 * It also covers loading from disk and from a fake model hub, recovery from a corrupt cache, and
 * keeping the cache when the failure is an unsupported operation. Most tests run a synthetic model
 * from the shared test helpers, and one wraps it so the inputs the model actually received can be
 * checked afterwards.
 */
#include "sonaveil/diarization/sortformer/SortformerModels.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "diarization/sortformer/SortformerTestModels.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using namespace sortformertest;
using platform::ml::MLError;

// Shared by the test and the model callable; the mutex guards values while prediction writes them.
// Each input name keeps only the values from the latest call.
struct SeenInputs {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> values;
};

// The synthetic model behind a wrapper that keeps a copy of every input it was given.
std::shared_ptr<platform::ml::Model> recordingModel(const SortformerConfig& config,
                                                    std::shared_ptr<SeenInputs> seen) {
    auto inner = makeModel(config);
    // The wrapper presents the same description as the synthetic model, records every input, then
    // delegates to it and copies its outputs into a plain feature map.
    return platform::ml::CallableModel::make(
        description(config, {}),
        [inner, seen](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            {
                std::lock_guard lock(seen->mutex);
                for (const auto& name : in.featureNames()) {
                    const MultiArray a = *in.featureValue(name)->multiArrayValue();
                    auto& v = seen->values[name];
                    // Resizing to the new count means a shorter later input fully replaces a
                    // longer earlier one.
                    v.resize(static_cast<std::size_t>(a.count()));
                    for (std::int64_t i = 0; i < a.count(); ++i) v[i] = a.value(i);
                }
            }
            const auto out = inner->prediction(in);
            platform::ml::Model::Features features;
            for (const auto& name : out->featureNames()) {
                features.emplace(name, *out->featureValue(name));
            }
            return features;
        });
}

std::vector<float> toneFeatures(std::int64_t frames, std::int64_t slot) {
    // Mel frames where only the slot's band group carries energy.
    std::vector<float> mel(static_cast<std::size_t>(frames * kMels), -16.6f);
    for (std::int64_t t = 0; t < frames; ++t) {
        mel[static_cast<std::size_t>(t * kMels + slot * kBandsPerSlot + 3)] = 4.0f;
    }
    return mel;
}

TEST(SortformerModels, FirstChunkIsPaddedAndCarriesItsTrueLengthWithEmptyMemories) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    auto seen = std::make_shared<SeenInputs>();
    const SortformerModels models(config, recordingModel(config, seen), 0.0);
    // Inputs have fixed shapes: 112 chunk frames of 128 mels, 40 queue and 188 cache slots of 512
    // values each.
    EXPECT_EQ(models.chunkArray.shape(), (platform::ml::Shape{1, 112, 128}));
    EXPECT_EQ(models.fifoArray.shape(), (platform::ml::Shape{1, 40, 512}));
    EXPECT_EQ(models.spkcacheArray.shape(), (platform::ml::Shape{1, 188, 512}));

    // A previous, longer run must not leak into this one.
    (void)models.runMainModel(std::vector<float>(112 * 128, 1.0f), 112,
                              std::vector<float>(5 * 512, 1.0f), 5,
                              std::vector<float>(3 * 512, 1.0f), 3, config);
    const auto out = models.runMainModel(toneFeatures(104, 2), 104, {}, 0, {}, 0, config);

    const auto& chunk = seen->values.at("chunk");
    EXPECT_EQ(chunk[103 * 128 + 2 * 32 + 3], 4.0);
    // Frames 104 to 111 must be zero padding rather than the earlier run's ones.
    for (std::size_t i = 104 * 128; i < chunk.size(); ++i) ASSERT_EQ(chunk[i], 0.0) << i;
    EXPECT_EQ(seen->values.at("chunk_lengths")[0], 104.0);
    EXPECT_EQ(seen->values.at("fifo_lengths")[0], 0.0);
    EXPECT_EQ(seen->values.at("spkcache_lengths")[0], 0.0);
    for (const char* memory : {"fifo", "spkcache"}) {
        const auto& v = seen->values.at(memory);
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; })) << memory;
    }

    // 104 input frames report 13 encoder frames, while 112 report 14. The embeddings and
    // predictions always span the full 14, and the predictions also cover all 188 cache and 40
    // queue slots for 4 speakers.
    EXPECT_EQ(out.chunkLength, 13);
    EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
    EXPECT_EQ(out.predictions.size(), (188u + 40u + 14u) * 4u);
    EXPECT_GT(out.predictions[0 * 4 + 2], 0.9f);  // the chunk's frames come first here
    EXPECT_LT(out.predictions[0 * 4 + 0], 0.1f);
}

TEST(SortformerModels, BothOutputNamingsWorkAndEachMissingOutputIsNamed) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const auto chunk = toneFeatures(112, 1);
    const auto suffixed = SortformerModels(config, makeModel(config), 0)
                              .runMainModel(chunk, 112, {}, 0, {}, 0, config);
    const auto plain = SortformerModels(config, makeModel(config, {.plainNames = true}), 0)
                           .runMainModel(chunk, 112, {}, 0, {}, 0, config);
    // Outputs named with or without the _out suffix must give identical results.
    EXPECT_EQ(plain.predictions, suffixed.predictions);
    EXPECT_EQ(plain.chunkEmbeddings, suffixed.chunkEmbeddings);
    EXPECT_EQ(plain.chunkLength, 14);

    // The predictions and lengths errors name both accepted spellings, while the embeddings error
    // names only the suffixed one.
    const std::pair<const char*, const char*> cases[] = {
        {"preds", "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {"lengths",
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"embs", "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& [missing, text] : cases) {
        for (bool plainNames : {false, true}) {
            ModelOptions o;
            o.missingOutput = missing;
            o.plainNames = plainNames;
            const SortformerModels models(config, makeModel(config, o), 0);
            try {
                (void)models.runMainModel(chunk, 112, {}, 0, {}, 0, config);
                ADD_FAILURE() << missing;
            } catch (const SortformerError& e) {
                EXPECT_EQ(e.kind(), SortformerError::Kind::inferenceFailed);
                EXPECT_STREQ(e.what(), text);
            }
        }
    }
}

TEST(SortformerModels, ReportedChunkLengthIsHeldToTheEmbeddingsReturned) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    for (const auto& [reported, kept] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{-3, 0}, {5, 5}, {1000, 14}}) {
        ModelOptions o;
        o.length = reported;
        const auto out = SortformerModels(config, makeModel(config, o), 0)
                             .runMainModel(toneFeatures(112, 0), 112, {}, 0, {}, 0, config);
        EXPECT_EQ(out.chunkLength, kept) << reported;
    }
}

class SortformerModelsDisk : public hubtest::HubFixture {
  protected:
    fs::path writeModel(const std::string& name) {
        // Each model is written to its own folder under the sandbox's source directory.
        const fs::path folder = sandbox_.path() / "source" / name;
        writeModelFolder(folder, SortformerConfig::defaultConfig());
        return folder;
    }
};

TEST_F(SortformerModelsDisk, CompiledFolderLoadsWithAllUnitsAndPackagesNeedTheCompiler) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    platform::ml::ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    const auto models = SortformerModels::load(config, writeModel("Sortformer.mlmodelc"), cpuOnly);
    // CPU-only was requested, yet the loaded compiled model reports all compute units.
    EXPECT_EQ(models.mainModel->configuration().computeUnits, platform::ml::ComputeUnits::all);
    const auto out = models.runMainModel(toneFeatures(104, 3), 104, {}, 0, {}, 0, config);
    EXPECT_EQ(out.chunkLength, 13);
    EXPECT_GT(out.predictions[3], 0.9f);
    EXPECT_LT(out.predictions[0], 0.1f);

    // An empty package directory cannot be compiled, so loading throws compilationFailed.
    const fs::path package = sandbox_.path() / "source" / "Sortformer.mlpackage";
    fs::create_directories(package);
    try {
        (void)SortformerModels::load(config, package);
        ADD_FAILURE();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::compilationFailed);
    }
}

TEST_F(SortformerModelsDisk, CorruptDownloadIsRemovedOnceAndFetchedAgain) {
    hubtest::FakeRepo repo("Veltrion/diar-streaming-sortformer-coreml");
    repo.folder("Sortformer_v2.1.mlmodelc", writeModel("Sortformer_v2.1.mlmodelc"));
    repo.publish(server());
    // Garbage files are placed where the hub download is cached, so the first load fails.
    hubtest::writeFile(models() / "sortformer/Sortformer_v2.1.mlmodelc/coremldata.bin", "x");
    hubtest::writeFile(models() / "sortformer/Sortformer_v2.1.mlmodelc/model.mil", "garbage");
    // A sibling directory in the models root must survive the cache cleanup.
    hubtest::writeFile(models() / "speaker-diarization/keep.txt", "keep");

    const auto loaded =
        SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models());
    EXPECT_TRUE(loaded.mainModel);
    EXPECT_EQ(hubtest::readFile(models() / "speaker-diarization/keep.txt"), "keep");
    const auto lines = log().messages("SortformerModels");
    auto has = [&](const std::string& prefix) {
        // rfind with position 0 only matches at the start, so this is a starts-with test.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("First load failed: "));
    EXPECT_TRUE(has("Successfully deleted corrupted cache at "));
    EXPECT_TRUE(has("Sortformer models loaded from HuggingFace in "));
    // model.mil is requested exactly once, which shows a single refetch after the corrupt cache
    // was deleted.
    EXPECT_EQ(server().requestCount(repo.fileKey("Sortformer_v2.1.mlmodelc/model.mil")), 1u);

    // The fetched model diarizes a first chunk.
    SortformerDiarizer diarizer;
    diarizer.initialize(loaded);
    std::vector<float> audio;
    // 16680 samples of speaker 2's tone are one first chunk, which finalizes 6 frames.
    appendTone(audio, kSlotTone[2], 16680.0 / 16000.0);
    const auto update = diarizer.process(audio, std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_GT(update->chunkResult.probability(2, 3, 4), 0.9f);
    EXPECT_LT(update->chunkResult.probability(0, 3, 4), 0.1f);
}

TEST_F(SortformerModelsDisk, DiarizerLoadsAModelFileAndKeepsItsModelsWhenALoadFails) {
    SortformerDiarizer diarizer;
    diarizer.initialize(writeModel("Sortformer.mlmodelc"));
    EXPECT_TRUE(diarizer.isAvailable());
    // A failed second initialize throws but leaves the earlier models in place.
    EXPECT_THROW(diarizer.initialize(sandbox_.path() / "missing.mlmodelc"), MLError);
    EXPECT_TRUE(diarizer.isAvailable());
}

TEST_F(SortformerModelsDisk, UnsupportedOperationKeepsTheCacheAndHandMadeConfigsCannotDownload) {
    // This model uses an operation the runtime does not know, written straight into the cache
    // location.
    const fs::path folder = models() / "sortformer/Sortformer_v2.1.mlmodelc";
    platform::ml::testing::ModelWriter w;
    w.input("chunk", "fp32", {1, 112, 128});
    w.op("speaker_preds_out", platform::ml::testing::ModelWriter::type("fp32", {1, 112, 128}),
         "frobnicate", {{"x", "chunk"}});
    w.output("speaker_preds_out");
    w.write(folder);
    try {
        (void)SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models());
        ADD_FAILURE();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::unsupportedOperation);
    }
    // Unlike the corrupt-download case, an unsupported operation leaves the cached files in place.
    EXPECT_TRUE(fs::exists(folder / "model.mil"));

    try {
        (void)SortformerModels::loadFromHuggingFace(SortformerConfig(std::nullopt), models());
        ADD_FAILURE();
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
}

}  // namespace
}  // namespace sonaveil
