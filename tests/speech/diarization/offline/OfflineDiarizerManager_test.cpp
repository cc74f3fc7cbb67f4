/*
 * Runs the offline diarizer end to end on in-process stub models, and checks what a run returns
 * and what it logs. The stubs give speakers by signal level: the segmentation scores pick a
 * speaker class from each sample's level, and the embedding model turns a weighted mean level into
 * a 256-value wave. Each test builds a fresh model set with inProcessModels, hands it to a manager
 * with initialize, and then calls process, prewarm or prepareModels. PrivateTemporaryFolder
 * redirects TMPDIR for one test, so the test can see whether a run leaves files behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <regex>

#include "TempDir.hpp"
#include "diarization/offline/OfflineStageStubs.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerManager.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"

namespace sonaveil {
namespace offlinediarizermanager_test {

namespace fs = std::filesystem;
using testing::hasLine;
using testing::RecordedLog;

// Constant levels stand for the two voices, so they survive a 16-bit WAV file.
constexpr float voiceA = 0.4f;
// The threshold in levelScores lies between this level and voiceA, so the two voices fall into
// different speaker classes.
constexpr float voiceB = 0.9f;
// Sample rate used for every buffer and WAV file here, so seconds times rate gives a sample index.
constexpr int rate = 16000;

// Class 1 (local speaker 0) for voice A, class 2 (local speaker 1) for voice B, else silence.
std::vector<float> levelScores(float sample, std::int64_t classes) {
    // The row needs at least three classes, because index 2 is written unconditionally for loud
    // samples.
    std::vector<float> row(static_cast<std::size_t>(classes), 0.0f);
    // Worked example: voiceA (0.4) lands in class 1, voiceB (0.9) in class 2, and silence (0.0) in
    // class 0; the chosen class scores 5.0 and all others score 0.
    row[sample > 0.65f ? 2 : sample > 0.2f ? 1 : 0] = 5.0f;
    return row;
}

// Embedding: a wave whose frequency follows the weighted mean level of the filter-bank frames,
// so the two voices point apart and each voice always points the same way.
std::shared_ptr<platform::ml::CallableModel> bumpEmbedding(bool failing = false) {
    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    // The description declares the two inputs and one output by name, and the extractor looks
    // these names up when it is built.
    platform::ml::ModelDescription description;
    FeatureDescription weights = FeatureDescription::multiArray("weights", {});
    // The weights input is declared as ten frames, matching the ten one-second frames the
    // segmentation stub produces per window.
    weights.multiArrayConstraint = {{1, 10}};
    description.inputDescriptions = {FeatureDescription::multiArray("fbank_features", {}), weights};
    description.outputDescriptions = {FeatureDescription::multiArray("embedding", {})};
    return platform::ml::CallableModel::make(
        description, [=](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            // A failing model throws on every call, before it reads any input; the warm-up test
            // looks for this message in its skip line.
            if (failing) throw std::runtime_error("embedding refused");
            const MultiArray features = *input.featureValue("fbank_features")->multiArrayValue();
            const MultiArray w = *input.featureValue("weights")->multiArrayValue();
            double weighted = 0.0, total = 0.0;
            // Only the overlap of the two inputs is summed, so a shorter feature array or weight
            // array simply ends the sum early.
            for (std::int64_t t = 0; t < std::min(features.count(), w.count()); ++t) {
                weighted += w[t] * features[t];
                total += w[t];
            }
            // All-zero weights give level 0 rather than dividing by zero.
            const double level = total > 0.0 ? weighted / total : 0.0;
            MultiArray out({1, 256}, platform::ml::MultiArrayDataType::float32);
            for (std::int64_t j = 0; j < 256; ++j) {
                // The level scales the step between entries: level 0 steps 0.3 rad per index,
                // level 0.4 steps 1.5, and level 0.9 steps 3.0. Different levels therefore give
                // vectors that point different ways, and the same level always gives the same
                // vector.
                out.setValue(j, 3.0 * std::cos(0.3 * static_cast<double>(j) * (1.0 + 10.0 * level)));
            }
            return platform::ml::Model::Features{{"embedding", out}};
        });
}

// Keeps the stub objects alive next to the models, so a test can still read what a stub recorded,
// such as segmentation.recorded().
struct ModelSet {
    testing::SegmentationStub segmentation;
    testing::FbankStub fbank;
    OfflineDiarizerModels models;
};

ModelSet inProcessModels() {
    ModelSet set;
    testing::SegmentationStubOptions segmentation;  // 10 frames of 1 s per window
    segmentation.scores = levelScores;
    set.segmentation = testing::makeSegmentation(segmentation);
    testing::FbankStubOptions fbank;
    // The fbank audio input is 160000 samples, a ten-second window at 16 kHz.
    fbank.audio = {{1, 1, 10 * rate}};
    set.fbank = testing::makeFbank(fbank);
    set.models.segmentationModel = set.segmentation.model;
    set.models.fbankModel = set.fbank.model;
    set.models.embeddingModel = bumpEmbedding();
    set.models.pldaRhoModel = testing::makePlda().model;
    // A psi of 128 ones, together with the stub PLDA model, makes up the PLDA stage.
    set.models.pldaPsi = std::vector<double>(128, 1.0);
    // The compilation time is fixed, so a test can compare modelCompilationSeconds exactly against
    // 0.25.
    set.models.compilationDuration = 0.25;
    return set;
}

// Voice A until `aEnds` seconds, silence, voice B from `bStarts` to `total`.
std::vector<float> twoVoices(int aEnds, int bStarts, int total) {
    // Example: twoVoices(14, 16, 30) makes 480000 samples: voiceA for indices below 224000,
    // silence up to 255999, and voiceB from 256000 on.
    std::vector<float> samples(static_cast<std::size_t>(total * rate), 0.0f);
    for (int i = 0; i < total * rate; ++i) {
        if (i < aEnds * rate) samples[static_cast<std::size_t>(i)] = voiceA;
        // This check runs second, so voiceB wins wherever the two ranges overlap.
        if (i >= bStarts * rate) samples[static_cast<std::size_t>(i)] = voiceB;
    }
    return samples;
}

// Points the temporary folder of the sample files at a private folder for one test.
class PrivateTemporaryFolder {
  public:
    // The old value, if any, is saved before TMPDIR is overwritten, so the destructor can restore
    // it.
    PrivateTemporaryFolder() {
        if (const char* saved = std::getenv("TMPDIR")) saved_ = saved;
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    // When TMPDIR was unset before, the destructor unsets it again instead of leaving the private
    // path behind.
    ~PrivateTemporaryFolder() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Returns true when the run created nothing in the redirected folder.
    bool empty() const { return fs::is_empty(folder_.path()); }

  private:
    // Declared before saved_, so the folder exists when the constructor body reads its path.
    testsupport::TempDir folder_;
    std::optional<std::string> saved_;
};

fs::path writeWav(const fs::path& folder, const std::vector<float>& samples) {
    // The samples are encoded as 16-bit WAV, which the constant voice levels survive, as the
    // header comment notes.
    const auto bytes = AudioWAV::data(samples, rate);
    const fs::path path = folder / "recording.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Checks that raw samples and the same audio read back from a WAV file give the same two speakers,
// the same database and consistent timings.
TEST(OfflineDiarizerManagerTest, TwoVoicesFromSamplesAndFromAWavFile) {
    const auto set = inProcessModels();
    OfflineDiarizerManager manager;
    manager.initialize(set.models);
    const auto samples = twoVoices(14, 16, 30);

    // The WAV folder is made before TMPDIR is redirected, so it is not inside the folder that
    // empty() checks.
    testsupport::TempDir folder;
    const fs::path wav = writeWav(folder.path(), samples);
    const PrivateTemporaryFolder temporary;
    const DiarizationResult fromSamples = manager.process(samples);
    const DiarizationResult fromFile = manager.process(wav);
    EXPECT_TRUE(temporary.empty()) << "the sample file was left behind";

    for (const auto* result : {&fromSamples, &fromFile}) {
        SCOPED_TRACE(result == &fromSamples ? "samples" : "file");
        const std::vector<std::tuple<std::string, double, double>> planted = {{"S1", 0.0, 14.0},
                                                                             {"S2", 16.0, 30.0}};
        // ASSERT here ends the whole test on a size mismatch, so the index loop below never reads
        // past the end.
        ASSERT_EQ(result->segments.size(), planted.size());
        for (std::size_t i = 0; i < planted.size(); ++i) {
            EXPECT_EQ(result->segments[i].speakerId(), std::get<0>(planted[i]));
            // The one-second tolerance matches the one-second segmentation frames.
            EXPECT_NEAR(result->segments[i].startTimeSeconds(), std::get<1>(planted[i]), 1.0);
            EXPECT_NEAR(result->segments[i].endTimeSeconds(), std::get<2>(planted[i]), 1.0);
        }
        ASSERT_TRUE(result->speakerDatabase);
        EXPECT_EQ(result->speakerDatabase->size(), 2u);
        ASSERT_TRUE(result->timings);
        const PipelineTimings& t = *result->timings;
        EXPECT_DOUBLE_EQ(t.modelCompilationSeconds(), 0.25);
        EXPECT_GE(t.postProcessingSeconds(), 0.0);
        // The inference total must equal exactly the sum of the segmentation, embedding and
        // clustering stages.
        EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(), t.segmentationSeconds() +
                                                        t.embeddingExtractionSeconds() +
                                                        t.speakerClusteringSeconds());
        // The processing total must equal compilation, loading, inference and post-processing
        // added together.
        EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(),
                         t.modelCompilationSeconds() + t.audioLoadingSeconds() +
                             t.totalInferenceSeconds() + t.postProcessingSeconds());
    }
    // Only a file input spends time loading audio; in-memory samples report exactly zero.
    EXPECT_EQ(fromSamples.timings->audioLoadingSeconds(), 0.0);
    EXPECT_GT(fromFile.timings->audioLoadingSeconds(), 0.0);
    // Bounded by both sizes, so this comparison stays in range even if the two runs found
    // different segment counts.
    for (std::size_t i = 0; i < fromSamples.segments.size() && i < fromFile.segments.size(); ++i) {
        EXPECT_EQ(fromFile.segments[i].speakerId(), fromSamples.segments[i].speakerId());
        EXPECT_FLOAT_EQ(fromFile.segments[i].startTimeSeconds(), fromSamples.segments[i].startTimeSeconds());
        EXPECT_FLOAT_EQ(fromFile.segments[i].endTimeSeconds(), fromSamples.segments[i].endTimeSeconds());
    }
}

// The chunk embeddings are present only when the config asks for them, and each one has the
// embedding model's 256 values.
TEST(OfflineDiarizerManagerTest, ChunkEmbeddingsOnlyOnRequest) {
    const auto set = inProcessModels();
    for (const bool expose : {false, true}) {
        SCOPED_TRACE(expose);
        OfflineDiarizerConfig config;
        config.exposeChunkEmbeddings = expose;
        OfflineDiarizerManager manager(config);
        manager.initialize(set.models);
        const auto result = manager.process(twoVoices(14, 16, 30));
        ASSERT_EQ(result.chunkEmbeddings.has_value(), expose);
        if (expose) {
            ASSERT_FALSE(result.chunkEmbeddings->empty());
            for (const auto& chunk : *result.chunkEmbeddings) EXPECT_EQ(chunk.embedding256.size(), 256u);
        }
    }
}

// Empty input throws noSpeechDetected with a fixed message.
TEST(OfflineDiarizerManagerTest, EmptySamplesEndTheRunWithNoSpeech) {
    const auto set = inProcessModels();
    OfflineDiarizerManager manager;
    manager.initialize(set.models);
    try {
        (void)manager.process(std::vector<float>{});
        FAIL() << "expected noSpeechDetected";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
        EXPECT_STREQ(e.what(), "No speech detected in audio");
    }
    // The empty recording shows that the run stopped before the segmentation model was called.
    EXPECT_TRUE(set.segmentation.recorded().empty());
}

// For 60 s of audio, every progress call must report the same total of 30, while the done count
// rises by one from 1.
TEST(OfflineDiarizerManagerTest, ProgressCarriesTheEstimatedChunkCountOnEveryCall) {
    const auto set = inProcessModels();
    OfflineDiarizerManager manager;
    manager.initialize(set.models);
    std::vector<std::pair<int, int>> calls;
    (void)manager.process(twoVoices(28, 32, 60), [&](int done, int total) {
        calls.emplace_back(done, total);
    });
    // Confirms that the input is 960000 samples, 60 s at 16 kHz, which the expected total of 30
    // relies on.
    ASSERT_EQ(twoVoices(28, 32, 60).size(), 960000u);
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, static_cast<int>(i + 1));
        EXPECT_EQ(calls[i].second, 30);
    }
}

// A failed run returns nothing and, for a file, leaves no sample file behind.
TEST(OfflineDiarizerManagerTest, AnExportIntoAMissingFolderFailsTheRun) {
    const auto set = inProcessModels();
    testsupport::TempDir folder;
    const auto samples = twoVoices(14, 16, 30);
    const fs::path wav = writeWav(folder.path(), samples);
    OfflineDiarizerConfig config;
    config.exportSettings.embeddingsPath = (folder.path() / "missing" / "embeddings.json").string();
    OfflineDiarizerManager manager(config);
    manager.initialize(set.models);
    const PrivateTemporaryFolder temporary;
    EXPECT_THROW((void)manager.process(samples), std::system_error);
    EXPECT_THROW((void)manager.process(wav), std::system_error);
    EXPECT_TRUE(temporary.empty()) << "the sample file was left behind";
    // The failed export must not create the missing folder.
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

// With models already set through initialize, prepareModels only writes a debug line: the models
// stay as they were and the given folder stays empty.
TEST(OfflineDiarizerManagerTest, PrepareWithModelsPresentOnlyLogs) {
    RecordedLog log;
    const auto set = inProcessModels();
    OfflineDiarizerManager manager;
    manager.initialize(set.models);
    const auto before = manager.models();
    testsupport::TempDir folder;
    manager.prepareModels(folder.path());
    EXPECT_EQ(manager.models(), before);
    EXPECT_TRUE(hasLine(log, SystemLogType::debug, "Offline diarizer models already prepared; skipping load"));
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Each prewarm step must produce exactly one debug line. A success reports its time with three
// decimals, and a failure reports the thrown message as the reason it skipped.
TEST(OfflineDiarizerManagerTest, WarmUpReportsEachStepAsADebugLine) {
    struct Case {
        bool failing;
        std::regex segmentation;
        std::regex embedding;
    };
    const Case cases[] = {
        {false, std::regex(R"(Segmentation model prewarmed in \d+\.\d{3}s)"),
         std::regex(R"(Embedding stack prewarmed in \d+\.\d{3}s)")},
        {true, std::regex("Segmentation prewarm skipped: segmentation refused"),
         std::regex("Embedding prewarm skipped: embedding refused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        RecordedLog log;
        auto set = inProcessModels();
        if (c.failing) {
            testing::SegmentationStubOptions options;
            // These scores throw on every call, so the segmentation warm-up fails with this
            // message.
            options.scores = [](float, std::int64_t) -> std::vector<float> {
                throw std::runtime_error("segmentation refused");
            };
            set.models.segmentationModel = testing::makeSegmentation(options).model;
            set.models.embeddingModel = bumpEmbedding(/*failing=*/true);
        }
        // prewarm is called on a const manager, so it changes no manager state and only logs.
        const OfflineDiarizerManager manager;
        manager.prewarm(set.models);
        int segmentationLines = 0, embeddingLines = 0;
        for (const auto& line : log->lines()) {
            if (line.type != SystemLogType::debug) continue;
            // regex_match needs the whole message to match, and the bool it returns counts as 0 or
            // 1.
            segmentationLines += std::regex_match(line.message, c.segmentation);
            embeddingLines += std::regex_match(line.message, c.embedding);
        }
        EXPECT_EQ(segmentationLines, 1);
        EXPECT_EQ(embeddingLines, 1);
    }
}

// The modelNotLoaded message appends the given name after a fixed prefix.
TEST(OfflineDiarizerManagerTest, ModelNotLoadedNamesTheDiarizer) {
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(),
                 "Model not loaded: offline-diarizer");
}

}  // namespace offlinediarizermanager_test
}  // namespace sonaveil
