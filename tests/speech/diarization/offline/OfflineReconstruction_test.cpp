/*
 * Checks OfflineReconstruction, which places per-chunk local-speaker weights on one global frame
 * grid. It uses a chunk-by-local-speaker table of cluster indices (-2 for none) and the cluster
 * centroids, and emits timed segments named S followed by the cluster index plus one. Hand-built
 * inputs cover unusable grids, unplaceable chunks, oversized grids, the per-frame speaker count,
 * run scoring, merging, the duration filter and exclusive segments. denseRuns recomputes the runs
 * over the full frame × cluster grid, and plant generates seeded irregular inputs. Together they
 * let the reconstruction be compared with it for several piece sizes.
 */
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"

namespace sonaveil {
namespace offlinereconstruction_test {

using testing::hasLine;
using testing::RecordedLog;
using Frames = std::vector<std::vector<float>>;
using Table = std::vector<std::vector<int>>;
using Centroids = std::vector<std::vector<double>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// numFrames comes from the first chunk only; later chunks may hold more or fewer frames, which
// plant relies on.
SegmentationOutput segmentationOf(std::vector<Frames> chunks, std::vector<double> offsets,
                                  double frameDuration) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(chunks.size());
    out.numFrames = chunks.empty() ? 0 : static_cast<std::int64_t>(chunks.front().size());
    out.speakerWeights = std::move(chunks);
    out.chunkOffsets = std::move(offsets);
    out.frameDuration = frameDuration;
    return out;
}

// `count` frames, local speaker s active (weight 1) in the frames [from, to) of its range.
struct Activity {
    std::size_t speaker, from, to;
    float weight = 1.0f;
};
Frames framesOf(std::size_t count, const std::vector<Activity>& activities) {
    // Every frame has three local-speaker slots starting at 0, and each activity writes its weight
    // over [from, to), so ranges must stay within count.
    Frames frames(count, std::vector<float>(3, 0.0f));
    for (const auto& a : activities) {
        for (std::size_t f = a.from; f < a.to; ++f) frames[f][a.speaker] = a.weight;
    }
    return frames;
}

// A zero minimum segment duration and non-exclusive output keep every reconstructed run, however
// short or overlapping.
OfflineDiarizerConfig keepEverything() {
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.postProcessing.exclusiveSegments = false;
    return config;
}

struct Expected {
    std::string speaker;
    float start, end, quality;
};
void expectSegments(const std::vector<TimedSpeakerSegment>& segments,
                    const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].speakerId(), expected[i].speaker);
        EXPECT_FLOAT_EQ(segments[i].startTimeSeconds(), expected[i].start);
        EXPECT_FLOAT_EQ(segments[i].endTimeSeconds(), expected[i].end);
        EXPECT_FLOAT_EQ(segments[i].qualityScore(), expected[i].quality);
    }
}

TEST(OfflineReconstructionTest, UnusableSegmentationGivesNothing) {
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
    };
    const Frames one = framesOf(4, {{0, 0, 4}});
    SegmentationOutput noFrames = segmentationOf({one}, {0.0}, 0.5);
    // Keeps the four-frame chunk but declares zero frames per chunk, so the declared count alone
    // makes the input unusable.
    noFrames.numFrames = 0;
    const std::vector<Case> cases = {
        {"no chunks", segmentationOf({}, {}, 0.5)},
        {"no frames", noFrames},
        {"frame duration 0", segmentationOf({one}, {0.0}, 0.0)},
        {"negative frame duration", segmentationOf({one}, {0.0}, -1.0)},
        // NaN passes a "<= 0" test; both would make the grid meaningless.
        {"NaN frame duration", segmentationOf({one}, {0.0}, nan)},
        {"infinite frame duration",
         segmentationOf({one}, {0.0}, std::numeric_limits<double>::infinity())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedLog log;
        const OfflineReconstruction reconstruction(keepEverything());
        // The same table and centroid would give a segment on a usable grid; here the result must
        // be empty and nothing may be logged.
        EXPECT_TRUE(reconstruction.reconstruct(c.segmentation, {{0, -2, -2}}, {{1.0}}).empty());
        EXPECT_TRUE(log->lines().empty());
    }
}

TEST(OfflineReconstructionTest, GuardsAgainstUnplaceableChunksAndHugeGrids) {
    {
        // Chunk 0 has no finite start: only chunk 1 (local speaker 1, cluster 1) is placed.
        const auto segmentation = segmentationOf(
            {framesOf(10, {{0, 0, 10}}), framesOf(10, {{1, 0, 10}})}, {nan, 0.0}, 0.1);
        // The NaN offset is skipped rather than replaced by a position from the window length.
        // Chunk 1's local speaker 1 (cluster 1, 10 frames × 0.1 s) alone therefore gives S2 over
        // [0, 1].
        const OfflineReconstruction reconstruction(keepEverything());
        expectSegments(
            reconstruction.reconstruct(segmentation, {{0, -2, -2}, {-2, 1, -2}}, {{1.0}, {2.0}}),
            {{"S2", 0.0f, 1.0f, 1.0f}});
    }
    {
        // Frame indices past 2^53 are no longer exact: refused by name, never an empty success.
        const auto segmentation = segmentationOf(
            {framesOf(10, {{0, 0, 10}}), framesOf(10, {{0, 0, 10}})}, {0.0, 1e300}, 0.01);
        // The grid length is 1e300 / 0.01 = 1e302 frames, far above 2^53 = 9007199254740992.
        // reconstruct must therefore throw processingFailed, naming both numbers in the message.
        const OfflineReconstruction reconstruction(keepEverything());
        try {
            reconstruction.reconstruct(segmentation, {{0, -2, -2}, {0, -2, -2}}, {{1.0}});
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_STREQ(e.what(),
                         "Processing failed: Frame grid of 1e+302 frames exceeds 9007199254740992 "
                         "frames");
        }
    }
}

// A day of audio with two windows, at its start and its end, and 64 clusters: about five million
// frames, more than three hundred million frame × cluster cells.
TEST(OfflineReconstructionTest, ADayWithManyClustersKeepsItsSegments) {
    // Each window is 589 frames of 10/589 s, exactly 10 s, and the second one at 86390 s ends at
    // 86400 s. The grid is about 86400 × 58.9 ≈ 5.09 million frames, and with 64 clusters about
    // 326 million cells.
    constexpr double frameDuration = 10.0 / 589.0;
    const auto segmentation =
        segmentationOf({framesOf(589, {{0, 0, 589}}), framesOf(589, {{1, 0, 589}})}, {0.0, 86390.0},
                       frameDuration);
    const Centroids centroids(64, std::vector<double>{1.0});
    const auto segments = OfflineReconstruction(OfflineDiarizerConfig::defaults())
                              .reconstruct(segmentation, {{5, -2, -2}, {-2, 63, -2}}, centroids);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerId(), "S6");
    EXPECT_EQ(segments[0].startTimeSeconds(), 0.0f);
    // Tolerances are needed because near 86400 s a float is only exact to about 0.008 s.
    EXPECT_NEAR(segments[0].endTimeSeconds(), 10.0f, 1e-4);
    EXPECT_EQ(segments[1].speakerId(), "S64");
    EXPECT_NEAR(segments[1].startTimeSeconds(), 86390.0f, 0.01);
    EXPECT_NEAR(segments[1].endTimeSeconds(), 86400.0f, 0.01);
    for (const auto& segment : segments) EXPECT_EQ(segment.qualityScore(), 1.0f);
}

TEST(OfflineReconstructionTest, SpeakerCountFromTheMeanActivity) {
    struct Case {
        std::vector<std::vector<float>> windows;  // one frame per window, all at 0 s
        std::string histogram;
    };
    // Each window's three weights are summed and averaged over the windows covering the single
    // grid frame. For example, sums 2 and 3 give 2.5, which rounds to the even 2; that count is
    // the number before the colon.
    const std::vector<Case> cases = {
        {{{1, 0, 0}, {1, 1, 0}}, "2:1"},  // mean 1.5
        {{{1, 1, 0}, {1, 1, 1}}, "2:1"},  // mean 2.5: ties to even
        {{{0.5f, 0, 0}}, "0:1"},          // mean 0.5
        {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, "3:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.histogram);
        std::vector<Frames> chunks;
        for (const auto& w : c.windows) chunks.push_back({w});
        RecordedLog log;
        const OfflineReconstruction reconstruction(keepEverything());
        // Every row maps local speakers 0, 1 and 2 to clusters 0, 1 and 2, so the rounded count
        // alone decides how many clusters are active.
        reconstruction.reconstruct(
            segmentationOf(chunks, std::vector<double>(chunks.size(), 0.0), 1.0),
            Table(chunks.size(), {0, 1, 2}), {{1}, {2}, {3}});
        EXPECT_TRUE(hasLine(log, SystemLogType::debug, "Speaker-count histogram " + c.histogram));
    }
}

TEST(OfflineReconstructionTest, RunsBecomeSegmentsWithTheirMeanScore) {
    const OfflineReconstruction reconstruction(keepEverything());
    // Cluster 0 active in frames 0..9 of 20 with weights 0.6 and 0.8 in turn.
    Frames frames = framesOf(20, {});
    // Ten frames of 0.1 s give [0, 1], and the quality is the mean score (0.6 + 0.8) / 2 = 0.7.
    for (std::size_t f = 0; f < 10; ++f) frames[f][0] = f % 2 == 0 ? 0.6f : 0.8f;
    const auto single = reconstruction.reconstruct(segmentationOf({frames}, {0.0}, 0.1),
                                                   {{0, -2, -2}}, {{1.5, 2.5}});
    expectSegments(single, {{"S1", 0.0f, 1.0f, 0.7f}});
    // The segment's embedding is its cluster's centroid converted to float.
    EXPECT_EQ(single.front().embedding(), (std::vector<float>{1.5f, 2.5f}));

    // Two local speakers active, only one clustered (0.9, cluster 1): the frame's second active
    // cluster is the lowest other one, with score 0.
    const auto second = reconstruction.reconstruct(
        segmentationOf({framesOf(20, {{0, 0, 20, 0.9f}, {1, 0, 20}})}, {0.0}, 0.1), {{1, -2, -2}},
        {{1}, {2}, {3}});
    expectSegments(second, {{"S1", 0.0f, 2.0f, 0.0f}, {"S2", 0.0f, 2.0f, 0.9f}});

    // Local speaker 2 of the only chunk points at cluster 9, the tenth centroid, named S10.
    Centroids ten(10, std::vector<double>{1.0});
    expectSegments(
        reconstruction.reconstruct(segmentationOf({framesOf(10, {{2, 0, 10}})}, {0.0}, 0.1),
                                   {{-2, -2, 9}}, ten),
        {{"S10", 0.0f, 1.0f, 1.0f}});
}

TEST(OfflineReconstructionTest, MergesCloseSegmentsOfOneSpeaker) {
    const OfflineReconstruction reconstruction(keepEverything());
    const Table table = {{0, 1, -2}};
    const Centroids centroids = {{1}, {2}};
    const auto run = [&](const std::vector<Activity>& activities) {
        return reconstruction.reconstruct(segmentationOf({framesOf(60, activities)}, {0.0}, 0.05),
                                          table, centroids);
    };
    // 0.05 s apart: merged; 0.2 s apart: kept apart.
    expectSegments(run({{0, 0, 20}, {0, 21, 41}}), {{"S1", 0.0f, 2.05f, 1.0f}});
    // Frames 24–43 start at 1.2 s, leaving a 0.2 s gap after 1.0 s.
    expectSegments(run({{0, 0, 20}, {0, 24, 44}}),
                   {{"S1", 0.0f, 1.0f, 1.0f}, {"S1", 1.2f, 2.2f, 1.0f}});
    // Another speaker starting in the gap separates them.
    expectSegments(
        run({{0, 0, 20}, {0, 21, 41}, {1, 20, 30}}),
        {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 1.0f, 1.5f, 1.0f}, {"S1", 1.05f, 2.05f, 1.0f}});
}

TEST(OfflineReconstructionTest, DurationFilterAndExclusiveSegments) {
    // The defaults drop segments below their minimum duration and make segments exclusive; in
    // these cases S2, which starts later, loses the overlap.
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    const Table table = {{0, 1, -2}};
    const Centroids centroids = {{1}, {2}};
    // 0.8 s is below the default 1.0 s minimum.
    EXPECT_TRUE(
        reconstruction
            .reconstruct(segmentationOf({framesOf(10, {{0, 0, 4}})}, {0.0}, 0.2), table, centroids)
            .empty());
    // S2 [3.0, 5.0] after S1 [0, 4.5] keeps [4.5, 5.0], too short; [3.0, 6.0] keeps [4.5, 6.0]
    // at half its quality.
    const auto shortTail = reconstruction.reconstruct(
        segmentationOf({framesOf(12, {{0, 0, 9}, {1, 6, 10}})}, {0.0}, 0.5), table, centroids);
    expectSegments(shortTail, {{"S1", 0.0f, 4.5f, 1.0f}});
    // With frames 6–11, S2's kept part [4.5, 6.0] lasts 1.5 s and survives the filter.
    const auto longTail = reconstruction.reconstruct(
        segmentationOf({framesOf(12, {{0, 0, 9}, {1, 6, 12}})}, {0.0}, 0.5), table, centroids);
    expectSegments(longTail, {{"S1", 0.0f, 4.5f, 1.0f}, {"S2", 4.5f, 6.0f, 0.5f}});
}

// The plain form over the whole frame × cluster grid, kept here as the oracle for inputs small
// enough to afford it. Gives the runs before merging, ordered by start as the merge orders them.
std::vector<TimedSpeakerSegment> denseRuns(const SegmentationOutput& s, const Table& assignments,
                                           const Centroids& centroids, double window) {
    const double fd = s.frameDuration;
    // At least one cluster column, so the grid exists even without centroids.
    const std::size_t k = centroids.empty() ? 1 : centroids.size();
    const auto chunks = static_cast<std::size_t>(s.numChunks);
    std::vector<double> starts(chunks);
    double total = 0.0;
    for (std::size_t c = 0; c < chunks; ++c) {
        // Chunks past the listed offsets are placed at c × window seconds. The grid's length is
        // the latest finite chunk end; for example, a start of 3.0 with 30 frames of 0.1 s ends at
        // 6.0.
        starts[c] = c < s.chunkOffsets.size() ? s.chunkOffsets[c] : static_cast<double>(c) * window;
        if (std::isfinite(starts[c]))
            total = std::max(total, starts[c] + static_cast<double>(s.numFrames) * fd);
    }
    // ceil(6.0 / 0.1) = 60 grid frames, and never fewer than one.
    const double frames = std::max(1.0, std::ceil(total / fd));
    const auto f = static_cast<std::size_t>(frames);
    // Per grid frame: the summed local weights and the number of chunk frames landing there. Per
    // frame and cluster: the sum and count of positive scores, averaged later.
    std::vector<double> activity(f), coverage(f), sums(f * k), counts(f * k);
    // Chunks beyond numChunks or without a weight list are ignored, and so are chunks whose start
    // is not finite.
    for (std::size_t c = 0; c < std::min(chunks, s.speakerWeights.size()); ++c) {
        if (!std::isfinite(starts[c])) continue;
        const std::vector<int> none;
        // Chunks without a table row still add activity and coverage but give no cluster a score.
        const auto& row = c < assignments.size() ? assignments[c] : none;
        for (std::size_t t = 0; t < s.speakerWeights[c].size(); ++t) {
            const auto& frame = s.speakerWeights[c][t];
            // Chunk frame t lands on round((t·fd + start) / fd), clamped into the grid. With fd
            // 0.1, start 1.25 and t = 3 that is round(15.5) = 16, since std::round rounds halves
            // away from zero.
            const auto g = static_cast<std::size_t>(std::clamp(
                std::round((static_cast<double>(t) * fd + starts[c]) / fd), 0.0, frames - 1.0));
            std::vector<double> score(k, 0.0);
            // A cluster's score in a frame is the largest weight among the local speakers mapped
            // to it. Entries of -2, indices ≥ k and non-positive weights leave it at 0.
            for (std::size_t j = 0; j < std::min(row.size(), frame.size()); ++j) {
                if (row[j] >= 0 && static_cast<std::size_t>(row[j]) < k &&
                    static_cast<double>(frame[j]) > score[static_cast<std::size_t>(row[j])])
                    score[static_cast<std::size_t>(row[j])] = frame[j];
            }
            // Activity counts every weight, including negative ones and those of unclustered
            // speakers.
            for (const float w : frame) activity[g] += static_cast<double>(w);
            coverage[g] += 1.0;
            for (std::size_t i = 0; i < k; ++i) {
                // Only positive scores are counted, so the average covers just the chunk frames
                // where the cluster scored.
                if (score[i] > 0.0) sums[g * k + i] += score[i], counts[g * k + i] += 1.0;
            }
        }
    }
    const auto average = [&](std::size_t g, std::size_t i) {
        return counts[g * k + i] > 0.0 ? sums[g * k + i] / counts[g * k + i] : 0.0;
    };
    // The number of active clusters per frame is capped by numSpeakers and by the number of
    // clusters.
    const auto most = static_cast<double>(std::min<std::int64_t>(s.numSpeakers, std::int64_t(k)));
    struct Run {
        double start, end, sum;
        double frames;
    };
    std::map<std::size_t, Run> open;
    std::vector<TimedSpeakerSegment> runs;
    const auto emit = [&](std::size_t i, const Run& r, double end) {
        // Quality is the run's mean per-frame average, clamped to [0, 1].
        const double mean = r.sum / r.frames;
        const float quality = mean <= 0.0 ? 0.0f : mean > 1.0 ? 1.0f : static_cast<float>(mean);
        std::vector<float> embedding(centroids.empty() ? 0 : centroids.front().size(), 0.0f);
        // A cluster without a centroid gets zeros of the first centroid's width; with no centroids
        // at all the embedding is empty.
        if (i < centroids.size()) embedding.assign(centroids[i].begin(), centroids[i].end());
        runs.emplace_back("S" + std::to_string(i + 1), embedding, static_cast<float>(r.start),
                          static_cast<float>(end), quality);
    };
    for (std::size_t g = 0; g < f; ++g) {
        std::vector<std::size_t> active;
        if (coverage[g] > 0.0) {
            // The frame's speaker count is the mean activity per covering chunk frame, rounded to
            // nearest with ties to even, floored at 0 and capped at most.
            const double n =
                std::min(most, std::max(std::nearbyint(activity[g] / coverage[g]), 0.0));
            std::vector<std::size_t> order(k);
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Clusters are ranked by average score, and the stable sort keeps lower indices first
            // on ties, which is how a zero-score cluster can still be chosen.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return average(g, a) > average(g, b);
            });
            for (std::size_t i = 0; !std::isnan(n) && i < static_cast<std::size_t>(n); ++i)
                active.push_back(order[i]);
        }
        const double start = static_cast<double>(g) * fd;
        // A run whose cluster is not active in this frame ends at this frame's start and is
        // emitted.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) != active.end()) {
                ++it;
                continue;
            }
            if (it->second.start < start) emit(it->first, it->second, start);
            it = open.erase(it);
        }
        for (const std::size_t i : active) {
            // Opens a run covering this frame, or extends an open one to the next frame's start,
            // adding the frame's average to its sum.
            auto [it, opened] = open.try_emplace(i, Run{start, fd + start, average(g, i), 1.0});
            if (!opened)
                it->second.end = fd + start, it->second.sum += average(g, i), ++it->second.frames;
        }
    }
    // Runs still open after the last frame close at their last frame's end.
    for (const auto& [i, r] : open) emit(i, r, r.end);
    // Stable sort by start time; runs with equal starts keep the order in which they were emitted.
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    return runs;
}

// Seeded recordings with the awkward parts of real ones: overlapping windows in any order, gaps,
// windows before 0, starts half a frame off, runs of speech, negative and stray weights, speakers
// left unclustered or pointing past the centroids, short tables.
struct Planted {
    SegmentationOutput segmentation;
    Table assignments;
};
enum class Placement { regular, scattered, partlyListed };
Planted plant(std::uint32_t seed, std::size_t chunks, std::size_t frames, std::size_t clusters,
              double frameDuration, double step, Placement placement) {
    std::mt19937 rng(seed);
    // below(n) gives 0 … n−1 from the seeded generator, so each seed reproduces the same
    // recording.
    const auto below = [&](std::uint32_t n) { return rng() % n; };
    Planted p;
    auto& s = p.segmentation;
    s.numChunks = static_cast<std::int64_t>(chunks);
    s.numFrames = static_cast<std::int64_t>(frames);
    s.frameDuration = frameDuration;
    for (std::size_t c = 0; c < chunks; ++c) {
        double offset = static_cast<double>(c) * step;
        // Scattered starts are random multiples of half a frame from −2 frames on. With 16 chunks,
        // below(128) − 4 spans −4 … 123 half-frames, so some windows start before 0 and the order
        // is random.
        if (placement == Placement::scattered)
            offset =
                (static_cast<double>(below(8 * std::uint32_t(chunks))) - 4.0) * frameDuration / 2;
        // partlyListed gives offsets only to the first half of the chunks; the rest are placed
        // from the window length.
        if (placement != Placement::partlyListed || c < chunks / 2)
            s.chunkOffsets.push_back(offset);
        // Some windows run past their stated length.
        Frames weights(frames + (below(6) == 0 ? below(5) : 0), std::vector<float>(3, 0.0f));
        std::array<bool, 3> on{};
        for (auto& frame : weights) {
            for (std::size_t j = 0; j < 3; ++j) {
                // Each local speaker flips on or off with chance 1/6 per frame, which makes runs.
                // Frames that are on carry 0.4, 0.7 or 1.0, and about one slot in 40 is
                // overwritten with −0.2.
                if (below(6) == 0) on[j] = !on[j];
                if (on[j]) frame[j] = std::array{0.4f, 0.7f, 1.0f}[below(3)];
                if (below(40) == 0) frame[j] = -0.2f;
            }
        }
        // About one window in twelve has no frames at all.
        if (below(12) == 0) weights.clear();
        s.speakerWeights.push_back(std::move(weights));
        std::vector<int> row(3);
        // Clusters are drawn from 0 … clusters inclusive, so the top value points past the
        // centroids; about one slot in eight is -2.
        for (auto& k : row)
            k = below(8) == 0 ? -2 : static_cast<int>(below(std::uint32_t(clusters) + 1));
        // About one row in ten is shortened to two entries.
        if (below(10) == 0) row.pop_back();
        p.assignments.push_back(row);
    }
    // Chunk 1 gets a NaN start, which both denseRuns and the reconstruction skip.
    if (placement == Placement::scattered && chunks > 2) s.chunkOffsets[1] = nan;
    // The last chunk has no table row.
    p.assignments.pop_back();
    return p;
}

TEST(OfflineReconstructionTest, SameRunsAsTheWholeGrid) {
    struct Case {
        const char* name;
        std::size_t chunks, frames, clusters;
        double frameDuration, step;
        Placement placement;
        std::int64_t speakers = 3;
    };
    const std::vector<Case> cases = {
        {"overlapping windows", 12, 40, 4, 0.1, 1.0, Placement::regular},
        {"windows with gaps", 8, 30, 3, 0.1, 5.0, Placement::regular},
        {"starts half a frame off", 10, 25, 5, 0.1, 1.25, Placement::regular},
        {"scattered, unsorted, before 0", 16, 20, 6, 0.05, 0.0, Placement::scattered},
        {"half the starts listed", 9, 30, 3, 10.0 / 589.0, 1.0, Placement::partlyListed},
        {"more clusters than speakers", 10, 30, 12, 0.1, 1.0, Placement::regular},
        {"one cluster", 10, 30, 1, 0.1, 1.0, Placement::regular},
        {"two speakers at most", 10, 30, 5, 0.1, 1.0, Placement::regular, 2},
    };
    auto config = keepEverything();
    // Runs come out as they are: no merging.
    config.segmentation.minDurationOff = -1e9;
    // Negative minimum gaps keep every run separate, so the output matches denseRuns, which never
    // merges.
    config.postProcessing.minGapDurationSeconds = -1e9;
    for (const auto& c : cases) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            auto [segmentation, table] =
                plant(seed, c.chunks, c.frames, c.clusters, c.frameDuration, c.step, c.placement);
            // numSpeakers caps how many clusters can be active in one frame.
            segmentation.numSpeakers = c.speakers;
            Centroids centroids;
            // The centroids (k, −k) differ per cluster, so a run given to the wrong cluster shows
            // in its embedding.
            for (std::size_t k = 0; k < c.clusters; ++k)
                centroids.push_back({double(k), -double(k)});
            const auto expected = denseRuns(segmentation, table, centroids,
                                            config.segmentation.windowDurationSeconds);
            ASSERT_FALSE(expected.empty());
            // Pieces of one frame, of a few frames (with seams inside windows and gaps) and the
            // default, which holds these recordings whole.
            for (const std::size_t cells : {std::size_t{1}, 3 * c.clusters + 1, 7 * c.clusters,
                                            OfflineReconstruction::defaultPieceCells}) {
                SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + ", " +
                             std::to_string(cells) + " cells");
                const auto got =
                    OfflineReconstruction(config, AppLogger("OfflineReconstruction"), cells)
                        .reconstruct(segmentation, table, centroids);
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(got[i].speakerId(), expected[i].speakerId());
                    // Exact equality: splitting the grid into pieces must not change a single
                    // float.
                    EXPECT_EQ(got[i].startTimeSeconds(), expected[i].startTimeSeconds());
                    EXPECT_EQ(got[i].endTimeSeconds(), expected[i].endTimeSeconds());
                    EXPECT_EQ(got[i].qualityScore(), expected[i].qualityScore());
                    EXPECT_EQ(got[i].embedding(), expected[i].embedding());
                }
            }
        }
    }
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEmbeddings) {
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 3}, 0, 1, 1}, {"S2", {7, 7}, 1, 2, 1}, {"S1", {3, 5}, 2, 3, 1}};
    const auto database = OfflineReconstruction::speakerDatabase(segments);
    // S1's two embeddings average element-wise: ({1, 3} + {3, 5}) / 2 = {2, 4}.
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{7, 7}));
}

}  // namespace offlinereconstruction_test
}  // namespace sonaveil
