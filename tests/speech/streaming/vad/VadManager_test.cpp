// Chunk inference of the voice-activity detector with in-process models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "streaming/vad/VadTestModels.hpp"

namespace sonaveil::test {
namespace {

using ::testing::ElementsAreArray;

// Each sample equals its index times 1e-4, so any slice shows which positions it came from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 1e-4f;
    return v;
}

// Half-open: from is included and to is not.
std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(VadManagerTest, ProcessAudioSamplesShapesChunksAndThreadsTheState) {
    auto log = std::make_shared<VadInputLog>();
    VadManager manager(VadConfig::defaultConfig(), makeVadModel({}, log));
    const std::vector<float> samples = ramp(10000);

    const auto results = manager.processAudioSamples(samples);
    // 10000 samples make chunks of 4096, 4096 and 1808, each sent to the model as 64 context
    // samples plus 4096 chunk samples, 4160 in all.
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(log->audio.size(), 3u);
    // The model sees the previous chunk's last 64 samples, then the chunk.
    EXPECT_THAT(slice(log->audio[0], 0, 64), ElementsAreArray(std::vector<float>(64, 0.0f)));
    EXPECT_THAT(slice(log->audio[1], 0, 64), ElementsAreArray(slice(samples, 4032, 4096)));
    EXPECT_THAT(slice(log->audio[2], 0, 64), ElementsAreArray(slice(samples, 8128, 8192)));
    EXPECT_THAT(slice(log->audio[2], 64, 64 + 1808), ElementsAreArray(slice(samples, 8192, 10000)));
    // The third chunk holds 1808 samples and is extended with 2288 copies of the last one.
    EXPECT_THAT(slice(log->audio[2], 64 + 1808, 4160),
                ElementsAreArray(std::vector<float>(2288, samples.back())));
    // The context carried out is the padded chunk's last 64 samples, which here are all copies of
    // the last real sample.
    EXPECT_THAT(results[2].outputState.context,
                ElementsAreArray(std::vector<float>(64, samples.back())));
    for (std::size_t k = 0; k < 3; ++k) {
        // The probability equals the chunk's first sample, for chunk 2 samples[8192], which is
        // 0.8192.
        EXPECT_FLOAT_EQ(results[k].probability, samples[k * 4096]);
        // Element 0 of the hidden state rises by one per chunk, showing each output state fed the
        // next chunk.
        EXPECT_EQ(results[k].outputState.hiddenState[0], static_cast<float>(k + 1));
    }
    // The cell state is the context the model got, so the state really went from chunk to chunk.
    EXPECT_THAT(slice(results[2].outputState.cellState, 0, 64),
                ElementsAreArray(slice(samples, 8128, 8192)));
}

TEST(VadManagerTest, ProcessChunkCutsOrExtendsToOneChunk) {
    auto log = std::make_shared<VadInputLog>();
    VadManager manager(VadConfig::defaultConfig(), makeVadModel({}, log));
    const std::vector<float> samples = ramp(5000);

    // Only the first 4096 of the 5000 samples are used, and the context out is samples 4032 to
    // 4095.
    const VadResult longChunk = manager.processChunk(samples);
    EXPECT_THAT(slice(log->audio.back(), 64, 4160), ElementsAreArray(slice(samples, 0, 4096)));
    EXPECT_THAT(longChunk.outputState.context, ElementsAreArray(slice(samples, 4032, 4096)));

    const VadResult shortChunk = manager.processChunk(slice(samples, 0, 10), VadState::initial());
    // With an explicit initial state the 10 samples fill positions 64 to 73 and the remaining 4160
    // - 74 = 4086 are copies of samples[9].
    EXPECT_THAT(slice(log->audio.back(), 74, 4160),
                ElementsAreArray(std::vector<float>(4086, samples[9])));
    EXPECT_THAT(shortChunk.outputState.context,
                ElementsAreArray(std::vector<float>(64, samples[9])));
    // No state given is the initial state.
    EXPECT_EQ(shortChunk.outputState.hiddenState, longChunk.outputState.hiddenState);

    manager.processChunk({});
    // An empty chunk still runs the model, on zero context plus 4096 zeros.
    EXPECT_THAT(log->audio.back(), ElementsAreArray(std::vector<float>(4160, 0.0f)));
}

TEST(VadManagerTest, ThresholdIsInclusive) {
    VadConfig config;
    config.defaultThreshold = 0.85f;
    VadManager manager(config, makeVadModel());
    // A probability exactly at the threshold counts as voice, while the next float below it does
    // not.
    EXPECT_TRUE(manager.processChunk(std::vector<float>(4096, 0.85f)).isVoiceActive);
    EXPECT_FALSE(
        manager.processChunk(std::vector<float>(4096, std::nextafter(0.85f, 0.0f))).isVoiceActive);
}

TEST(VadManagerTest, OutputsAreFoundByNameOrByCaseInsensitiveSubstring) {
    VadModelOptions options;
    options.probabilityName = "VAD_Output_1";
    options.hiddenName = "lstm_new_hidden_state_out";
    VadManager manager(VadConfig::defaultConfig(), makeVadModel(options));
    const VadResult result = manager.processChunk(std::vector<float>(4096, 0.25f));
    // The chunk's 0.25 comes back as the probability, showing the renamed outputs were found and
    // read.
    EXPECT_FLOAT_EQ(result.probability, 0.25f);
    EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);
}

TEST(VadManagerTest, BadModelOutputsFailTheStepWithTheirName) {
    struct Case {
        const char* name;
        VadModelOptions options;
        std::string description;
    };
    VadModelOptions noProbability, noHidden, noCell, shortStates;
    noProbability.dropProbability = true;
    noHidden.dropHidden = true;
    noCell.dropCell = true;
    shortStates.stateValues = 10;
    // e.what() is compared whole, so the expected text includes this prefix twice.
    const std::string prefix = "Model processing failed: Model processing failed: ";
    const std::vector<Case> cases = {
        {"no probability", noProbability, prefix + "No VAD output"},
        {"no hidden state", noHidden, prefix + "No new hidden state output"},
        {"no cell state", noCell, prefix + "No new cell state output"},
        {"short states", shortStates,
         prefix + "Output new_hidden_state holds 10 values, expected 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadManager manager(VadConfig::defaultConfig(), makeVadModel(c.options));
        try {
            manager.processChunk(std::vector<float>(4096, 0.5f));
            // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining cases.
            ADD_FAILURE() << "the step succeeded";
        } catch (const VadError& e) {
            EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

TEST(VadManagerTest, WithoutAModelEveryNonEmptySignalFails) {
    VadManager manager(VadConfig::defaultConfig(), std::shared_ptr<platform::ml::Model>());
    EXPECT_FALSE(manager.isAvailable());
    // Empty input returns no results even without a model, while a single sample throws
    // notInitialized.
    EXPECT_TRUE(manager.processAudioSamples({}).empty());
    const std::vector<float> one(1, 0.0f);
    try {
        manager.process(std::span<const float>(one));
        FAIL() << "processed without a model";
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
        EXPECT_STREQ(e.what(), "VAD system not initialized");
    }
}

}  // namespace
}  // namespace sonaveil::test
