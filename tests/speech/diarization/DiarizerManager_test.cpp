// The online diarizer with in-process models: chunking, chunk processing, segment building,
// the lifecycle and the end-to-end run over two alternating tones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OnlineModels.hpp"
#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/diarization/online/DiarizerManager.hpp"

namespace sonaveil {
namespace {

using namespace sonaveil::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The segmentation frame step. Positions are checked to within two steps.
constexpr double step = DiarizerManager::frameStepSeconds;

// The third value comes back as the model compilation time (1.5 s in the end-to-end test).
DiarizerModels toneModels() { return {toneSegmentationModel(), toneEmbeddingModel(), 1.5}; }

// Segmentation with the given class per frame (589 frames, the rest class 0).
std::shared_ptr<CallableModel> framesOf(std::vector<int> classes) {
    // classes is captured by value so it outlives this call. Frames past its end get class 0.
    return fixedSegmentationModel([classes] {
        return CallableModel::Features{
            {"segments", classScores(segmentationFrames, [&](std::int64_t f) {
                 return f < static_cast<std::int64_t>(classes.size())
                            ? classes[static_cast<std::size_t>(f)]
                            : 0;
             })}};
    });
}

// `before` frames of class 0, then `count` frames of cls. For example, run(1, 100, 489) fills 589
// frames and ends with 100 frames of class 1.
std::vector<int> run(int cls, int count, int before = 0) {
    std::vector<int> out(static_cast<std::size_t>(before), 0);
    out.insert(out.end(), static_cast<std::size_t>(count), cls);
    return out;
}

// The masks each embedding call saw, and a fixed embedding of norm 5 along axis 0.
std::shared_ptr<CallableModel> constantEmbedding(std::vector<std::vector<float>>* masks) {
    ModelDescription d;
    return CallableModel::make(d, [masks](const FeatureProvider& in, platform::ml::ModelState*) {
        // Records the first shape[1] mask values, one per frame, when masks is non-null.
        const auto mask = *in.featureValue("mask")->multiArrayValue();
        const float* m = mask.dataAs<float>();
        if (masks) masks->emplace_back(m, m + mask.shape()[1]);
        // Only flat element 0 is set, so the first 256-value row is 5 along axis 0 and every other
        // value is zero.
        MultiArray out({3, 256}, MultiArrayDataType::float32);
        out.setValue(0, 5.0);
        return CallableModel::Features{{"embedding", out}};
    });
}

std::vector<float> startsOf(const DiarizationResult& r) {
    std::vector<float> out;
    for (const auto& s : r.segments) out.push_back(s.startTimeSeconds());
    return out;
}

DiarizerConfig withChunks(float duration, float overlap) {
    DiarizerConfig c;
    c.chunkDuration = duration;
    c.chunkOverlap = overlap;
    return c;
}

// Over 25 s of one tone, chunk starts step by duration minus overlap. An overlap larger than the
// chunk gives no chunks and no error, and atTime shifts every start.
TEST(DiarizerManagerTest, ChunkOffsetsFollowDurationAndOverlap) {
    const auto audio = tones({{25, toneA}});
    struct Case {
        const char* name;
        DiarizerConfig config;
        double atTime;
        std::vector<float> starts;
    };
    const std::vector<Case> cases = {
        {"default", withChunks(10, 0), 0, {0, 10, 20}},
        {"overlap 5", withChunks(10, 5), 0, {0, 5, 10, 15, 20}},
        {"overlap beyond the chunk", withChunks(10, 12), 0, {}},
        {"at time 100", withChunks(10, 0), 100, {100, 110, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerManager manager(c.config);
        manager.initialize(toneModels());
        const auto result = manager.performCompleteDiarization(audio, 16000, c.atTime);
        EXPECT_THAT(startsOf(result), ElementsAreArray(c.starts));
        // One tone means the speaker enrolled in the first chunk is matched in every later chunk.
        for (const auto& s : result.segments) EXPECT_EQ(s.speakerId(), "1");
    }
    // The last chunk holds 5 s of tone, then zeros: its segment ends near 25 s.
    DiarizerManager manager;
    manager.initialize(toneModels());
    const auto result = manager.performCompleteDiarization(audio);
    ASSERT_EQ(result.segments.size(), 3u);
    EXPECT_NEAR(result.segments[2].endTimeSeconds(), 25.0, 2 * step);
}

TEST(DiarizerManagerTest, ChunksLongerThanTheSegmentationWindowAreDiarizedToTheirEnd) {
    // 15 s chunks: the model sees 10 s at a time, so each chunk is segmented in two windows.
    DiarizerManager manager(withChunks(15, 0));
    manager.initialize(toneModels());
    // Each 15 s chunk is segmented over 0 to framesEnd and then 10 to 15 s within the chunk.
    const auto result = manager.performCompleteDiarization(tones({{30, toneA}}));
    std::vector<std::pair<float, float>> spans;
    for (const auto& s : result.segments)
        spans.emplace_back(s.startTimeSeconds(), s.endTimeSeconds());
    ASSERT_EQ(spans.size(), 4u);
    // The end of a 10 s segmentation window: 589 frames times the step.
    const double framesEnd = segmentationFrames * step;
    const double bounds[][2] = {{0, framesEnd}, {10, 15}, {15, 15 + framesEnd}, {25, 30}};
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_NEAR(spans[i].first, bounds[i][0], 2 * step) << i;
        EXPECT_NEAR(spans[i].second, bounds[i][1], 2 * step) << i;
    }
}

// An overlap equal to the chunk duration leaves no step, and 10.4 and 9.6 still leave none once
// rounded. Rates 0 and 8000, non-finite values and a chunk of 1e15 s are refused too.
TEST(DiarizerManagerTest, RefusesLoopsThatCannotAdvanceOrWrongRates) {
    struct Case {
        const char* name;
        DiarizerConfig config;
        std::int64_t rate;
    };
    const std::vector<Case> cases = {
        {"step 0", withChunks(10, 10), 16000},
        {"step 0 after rounding", withChunks(10.4f, 9.6f), 16000},
        {"rate 0", withChunks(10, 0), 0},
        {"rate 8000", withChunks(10, 0), 8000},
        {"infinite chunk", withChunks(INFINITY, 0), 16000},
        {"NaN overlap", withChunks(10, NAN), 16000},
        {"overflowing chunk", withChunks(1e15f, 0), 16000},
    };
    const auto audio = tones({{1, toneA}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerManager manager(c.config);
        manager.initialize(toneModels());
        try {
            manager.performCompleteDiarization(audio, c.rate);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& e) {
            // Every one of these refusals is reported as processingFailed.
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
        }
    }
}

TEST(DiarizerManagerTest, OverlapFramesAreLeftOutOfMasksButCountAsActivity) {
    std::vector<std::vector<float>> masks;
    DiarizerManager manager;
    manager.initialize({framesOf([] {
                            // Class 4 marks frames 0 to 19 as both speakers at once, and class 1
                            // marks frames 20 to 79.
                            auto c = run(4, 20);  // speakers 0 and 1 together
                            auto rest = run(1, 60);
                            c.insert(c.end(), rest.begin(), rest.end());
                            return c;
                        }()),
                        constantEmbedding(&masks), 0});
    const auto result = manager.performCompleteDiarization(std::vector<float>(160000, 0.1f));
    ASSERT_EQ(masks.size(), 1u);  // speaker 1's mask is all overlap: sum 0, no model call
    // The overlap frames are 0 in the mask, and the first single-speaker frame is 1.
    EXPECT_EQ(masks[0][19], 0.0f);
    EXPECT_EQ(masks[0][20], 1.0f);
    ASSERT_EQ(result.segments.size(), 1u);
    const auto& s = result.segments[0];
    EXPECT_EQ(s.speakerId(), "1");
    EXPECT_FLOAT_EQ(s.startTimeSeconds(), 0.0f);
    // The segment starts at frame 0 because overlap frames still count as activity.
    EXPECT_FLOAT_EQ(s.endTimeSeconds(), static_cast<float>(80 * step));
    EXPECT_FLOAT_EQ(s.qualityScore(), 0.5f);  // norm 5 / 10, activity 80 over 80 frames
}

TEST(DiarizerManagerTest, EnrolmentAndSegmentsNeedEnoughSpeech) {
    struct Case {
        std::vector<int> classes;
        std::size_t speakers;
        std::vector<float> ends;
    };
    const std::vector<Case> cases = {
        {run(1, 50), 0, {}},  // 0.84375 s: not enrolled
        {run(1, 60), 1, {static_cast<float>(60 * step)}},
        // 60 active frames in two runs of 59 and 1: enrolled, but the runs are too short.
        {[] {
             auto c = run(1, 59);
             c.push_back(0);
             c.push_back(1);
             return c;
         }(),
         1,
         {}},
        // A run to the chunk's end.
        {run(1, 100, static_cast<int>(segmentationFrames) - 100),
         1,
         {static_cast<float>(segmentationFrames * step)}},
    };
    for (const auto& c : cases) {
        // The trace names the case by its frame count.
        SCOPED_TRACE(c.classes.size());
        DiarizerManager manager;
        manager.initialize({framesOf(c.classes), constantEmbedding(nullptr), 0});
        const auto result = manager.performCompleteDiarization(std::vector<float>(160000, 0.1f));
        EXPECT_EQ(manager.speakerManager.speakerCount(), c.speakers);
        std::vector<float> ends;
        for (const auto& s : result.segments) ends.push_back(s.endTimeSeconds());
        EXPECT_THAT(ends, ElementsAreArray(c.ends));
    }
}

TEST(DiarizerManagerTest, TwoTonesEndToEndAndSpeakersReusedOnTheSameManager) {
    // A, B, A over 25 s: changes at 8 s and 17 s.
    const auto audio = tones({{8, toneA}, {9, toneB}, {8, toneA}});
    DiarizerConfig config;
    // debugMode adds the speaker database and timings to the result.
    config.debugMode = true;
    DiarizerManager manager(config);
    manager.initialize(toneModels());
    const auto result = manager.performCompleteDiarization(audio);

    struct Expected {
        const char* speaker;
        double start, end;
    };
    // Chunk edges cut the runs; the 589 frames of a chunk end 9.939375 s after its start.
    const double framesEnd = segmentationFrames * step;
    const std::vector<Expected> expected = {
        {"1", 0, 8}, {"2", 8, framesEnd}, {"2", 10, 17}, {"1", 17, 10 + framesEnd}, {"1", 20, 25}};
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result.segments[i].speakerId(), expected[i].speaker);
        EXPECT_NEAR(result.segments[i].startTimeSeconds(), expected[i].start, 2 * step);
        EXPECT_NEAR(result.segments[i].endTimeSeconds(), expected[i].end, 2 * step);
    }
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.timings.has_value());
    // Loading time is 0 because the samples are passed in directly.
    EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
    EXPECT_EQ(result.timings->modelCompilationSeconds(), 1.5);
    // Chunk embeddings stay absent even in debug mode.
    EXPECT_FALSE(result.chunkEmbeddings.has_value());

    // A second run on the same manager matches B and A to the existing ids 2 and 1 and enrols no
    // one new.
    const auto again = manager.performCompleteDiarization(tones({{5, toneB}, {5, toneA}}));
    std::vector<std::string> ids;
    for (const auto& s : again.segments) ids.push_back(s.speakerId());
    EXPECT_THAT(ids, ElementsAre("2", "1"));
    EXPECT_EQ(manager.speakerManager.speakerCount(), 2u);
}

TEST(DiarizerManagerTest, ASegmentationWithoutFramesGivesAChunkWithoutSegments) {
    DiarizerManager manager;
    // The declared output shape {1, 0, 7} has zero frames: the run gives no segments and no
    // speakers, and throws no error.
    manager.initialize(
        {fixedSegmentationModel(
             [] {
                 return CallableModel::Features{
                     {"segments", MultiArray({1, 0, 7}, MultiArrayDataType::float32)}};
             },
             std::nullopt),
         toneEmbeddingModel(), 0});
    EXPECT_TRUE(manager.performCompleteDiarization(tones({{12, toneA}})).segments.empty());
    EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);
}

// Without debugMode all three optional fields stay empty, and empty input yields no segments.
TEST(DiarizerManagerTest, DebugFieldsAbsentAndNoSamplesGiveNoSegments) {
    DiarizerManager manager;
    manager.initialize(toneModels());
    const auto result = manager.performCompleteDiarization({});
    EXPECT_TRUE(result.segments.empty());
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

// Before initialize and after cleanup, both entry points throw notInitialized.
TEST(DiarizerManagerTest, LifecycleAndWholeClipEmbedding) {
    DiarizerManager manager;
    const auto audio = tones({{3, toneA}});
    const auto expectNotInitialized = [&] {
        try {
            manager.performCompleteDiarization(audio);
            ADD_FAILURE() << "diarized";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::notInitialized);
        }
        try {
            manager.extractSpeakerEmbedding(audio);
            ADD_FAILURE() << "embedded";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::notInitialized);
        }
    };
    expectNotInitialized();
    EXPECT_FALSE(manager.isAvailable());

    manager.initialize(toneModels());
    EXPECT_TRUE(manager.isAvailable());
    const auto embedding = manager.extractSpeakerEmbedding(audio);
    ASSERT_EQ(embedding.size(), 256u);
    // The tone embedding lies mostly along axis 0.
    EXPECT_GT(embedding[0], 1.0f);
    EXPECT_NEAR(embedding[1], 0.0f, 0.1f);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // cleanup leaves embeddingExtractor set, so availability does not depend on that pointer.
    EXPECT_TRUE(manager.embeddingExtractor != nullptr);
    expectNotInitialized();

    // A segmentation model that does not declare its frame count.
    manager.initialize({fixedSegmentationModel([] { return CallableModel::Features{}; }, Shape{1}),
                        toneEmbeddingModel(), 0});
    try {
        manager.extractSpeakerEmbedding(audio);
        ADD_FAILURE() << "embedded";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.message(), "Cannot determine segmentation frame count from model output shape");
    }
}

}  // namespace
}  // namespace sonaveil
