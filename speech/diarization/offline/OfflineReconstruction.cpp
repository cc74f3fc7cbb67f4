/*
 * Rebuilds global speaker segments from chunk-local speaker weights and per-chunk cluster
 * assignments. `reconstruct` places each chunk's frames on one global frame grid and estimates
 * each frame's speaker count from the mean activity. It marks the best-scoring clusters active and
 * tracks each cluster's contiguous run of active frames as a segment. Segments from the grid then
 * go through `mergeAdjacent` and `applyDurationFilters`, and optionally `makeExclusive`.
 * `speakerDatabase` separately averages segment embeddings per speaker id.
 */
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"

#include <accel/Vector.hpp>
#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"

namespace sonaveil {
namespace {

// An open run of one cluster: start and end in seconds, plus the sum and count of its frame
// scores. The mean of these becomes the segment's quality.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    std::int64_t frameCount;
};

float clampedQuality(double mean) {
    if (mean <= 0.0) return 0.0f;
    if (mean > 1.0) return 1.0f;
    return static_cast<float>(mean);
}

// The sort is stable, so segments with equal starts keep their previous order.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         return a.startTimeSeconds() < b.startTimeSeconds();
                     });
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger,
                                             std::size_t pieceCells)
    : config_(std::move(config)), logger_(std::move(logger)), pieceCells_(pieceCells) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& assignments,
    const std::vector<std::vector<double>>& centroids) const {
    const double frameDuration = segmentation.frameDuration;
    // NaN and infinity pass a plain "<= 0" test and would make the grid meaningless.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0.0) ||
        !std::isfinite(frameDuration)) {
        return {};
    }
    const auto numChunks = static_cast<std::size_t>(segmentation.numChunks);
    // At least one cluster is used even without centroids, so the score and piece arithmetic never
    // divides by zero.
    const std::size_t clusters = centroids.empty() ? 1 : centroids.size();
    std::vector<double> chunkStarts(numChunks);
    double total = 0.0;
    for (std::size_t c = 0; c < numChunks; ++c) {
        chunkStarts[c] = c < segmentation.chunkOffsets.size()
                             ? segmentation.chunkOffsets[c]
                             : static_cast<double>(c) * config_.segmentation.windowDurationSeconds;
        // A chunk without a finite start has no place on the grid.
        if (!std::isfinite(chunkStarts[c])) continue;
        // The grid ends where the latest chunk's frames end. For example, a start of 20 s with 500
        // frames of 0.02 s ends at 30 s.
        total = std::max(
            total, chunkStarts[c] + static_cast<double>(segmentation.numFrames) * frameDuration);
    }
    // The frame count is rounded up to whole frames, for example 30 s / 0.02 s = 1500. A count
    // above `maxFrames`, or NaN, throws below.
    const double frames = std::max(1.0, std::ceil(total / frameDuration));
    if (!(frames <= maxFrames)) {
        throw OfflineDiarizationError::processingFailed(
            "Frame grid of " + detail::doubleText(frames) + " frames exceeds " +
            std::to_string(static_cast<std::int64_t>(maxFrames)) + " frames");
    }
    const auto f = static_cast<std::uint64_t>(frames);
    const double mergeGap =
        std::max(config_.segmentation.minDurationOff, config_.postProcessing.minGapDurationSeconds);
    // Maps local frame t of chunk c to the nearest grid frame, clamped into the grid. For example,
    // a start of 1.0 s with 0.02 s frames puts t = 10 at frame 60.
    const auto frameOf = [&](std::size_t c, std::size_t t) {
        const double position =
            std::round((static_cast<double>(t) * frameDuration + chunkStarts[c]) / frameDuration);
        return static_cast<std::uint64_t>(std::clamp(position, 0.0, frames - 1.0));
    };

    // The grid is built in pieces along time, so a long recording needs no frame × cluster
    // matrix of its whole length. A chunk's frames land on one contiguous, ascending stretch of
    // the grid; each piece takes the chunks that reach it in chunk order, so every frame sums
    // its contributions in the same order as over the whole grid.
    const std::uint64_t pieceFrames = std::max<std::size_t>(1, pieceCells_ / clusters);
    const std::size_t chunksWithWeights = std::min(numChunks, segmentation.speakerWeights.size());
    std::vector<std::pair<std::uint64_t, std::size_t>> reach;  // (piece, chunk)
    for (std::size_t c = 0; c < chunksWithWeights; ++c) {
        const auto& weights = segmentation.speakerWeights[c];
        if (weights.empty() || !std::isfinite(chunkStarts[c])) continue;
        const std::uint64_t last = frameOf(c, weights.size() - 1) / pieceFrames;
        // Lists every piece between the pieces of the chunk's first and last frames.
        for (std::uint64_t p = frameOf(c, 0) / pieceFrames; p <= last; ++p)
            reach.emplace_back(p, c);
    }
    // The sort is stable, so chunks within one piece stay in ascending chunk order.
    std::stable_sort(reach.begin(), reach.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // A frame never activates more clusters than the segmentation had speakers, nor more than
    // there are clusters.
    const auto maxSpeakers = static_cast<std::int64_t>(
        std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(clusters)));
    const auto speakerIdOf = [](std::size_t k) { return "S" + std::to_string(k + 1); };
    // A cluster with no centroid gets a zero vector as long as the first centroid. Without any
    // centroids the vector is empty.
    const auto embeddingOf = [&](std::size_t k) {
        std::vector<float> out;
        if (k < centroids.size()) {
            out.resize(centroids[k].size());
            platform::accel::convert(centroids[k], out);
        } else if (!centroids.empty()) {
            out.assign(centroids.front().size(), 0.0f);
        }
        return out;
    };
    std::vector<TimedSpeakerSegment> emitted;
    const auto emit = [&](std::size_t k, const Accumulator& a, double end) {
        const double mean =
            a.frameCount < 1 ? a.scoreSum : a.scoreSum / static_cast<double>(a.frameCount);
        emitted.emplace_back(speakerIdOf(k), embeddingOf(k), static_cast<float>(a.start),
                             static_cast<float>(end), clampedQuality(mean));
    };
    std::map<std::size_t, Accumulator> open;
    // Closes the runs of the clusters not in `active` at frame g, then extends or opens the runs
    // of the active ones with their frame scores.
    const auto advance = [&](std::uint64_t g, const std::vector<std::size_t>& active,
                             const double* frameScores) {
        const double frameStart = static_cast<double>(g) * frameDuration;
        const double frameEnd = frameDuration + frameStart;
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) != active.end()) {
                ++it;
                continue;
            }
            // A closing run ends at this frame's start, which is where its last active frame
            // ended.
            if (it->second.start < frameStart) emit(it->first, it->second, frameStart);
            it = open.erase(it);
        }
        for (const std::size_t k : active) {
            const double x = frameScores[k];
            auto found = open.find(k);
            if (found != open.end()) {
                found->second.end = frameEnd;
                found->second.scoreSum += x;
                found->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{frameStart, frameEnd, x, 1});
            }
        }
    };

    const auto pieceLength = static_cast<std::size_t>(std::min<std::uint64_t>(pieceFrames, f));
    // These buffers are sized once for a full piece and reused. A shorter last piece uses only its
    // prefix.
    std::vector<double> activity(pieceLength), coverage(pieceLength);
    std::vector<double> scoreSums(pieceLength * clusters), scoreCounts(pieceLength * clusters);
    std::vector<double> score(clusters), averaged(clusters);
    std::vector<std::pair<std::size_t, double>> ranked(clusters);
    std::vector<std::size_t> active;
    std::map<std::int64_t, std::int64_t> histogram;
    // The first frame not yet run through; a frame no chunk covers closes every open run, and
    // the frames after it have nothing left to close.
    std::uint64_t next = 0;
    // Skips frames that no piece visited. One call with no active clusters closes every open run
    // at `next`'s start, and the skipped frames emit nothing.
    const auto skipTo = [&](std::uint64_t g) {
        if (next >= g) return;
        active.clear();
        advance(next, active, nullptr);
        next = g;
    };
    for (std::size_t first = 0; first < reach.size();) {
        const std::uint64_t piece = reach[first].first;
        std::size_t end = first;
        while (end < reach.size() && reach[end].first == piece) ++end;
        const std::uint64_t p0 = piece * pieceFrames;
        const auto length = static_cast<std::size_t>(std::min(pieceFrames, f - p0));
        std::fill_n(activity.begin(), length, 0.0);
        std::fill_n(coverage.begin(), length, 0.0);
        std::fill_n(scoreSums.begin(), length * clusters, 0.0);
        std::fill_n(scoreCounts.begin(), length * clusters, 0.0);
        for (std::size_t r = first; r < end; ++r) {
            const std::size_t c = reach[r].second;
            const auto& weights = segmentation.speakerWeights[c];
            static const std::vector<int> unassigned;
            // A chunk without an assignment row still adds activity and coverage but gives no
            // cluster any score.
            const auto& row = c < assignments.size() ? assignments[c] : unassigned;
            // The chunk's first frame in this piece; its frames map in ascending order.
            std::size_t lo = 0, hi = weights.size();
            // Binary search for the chunk's first frame at or after the piece start. It relies on
            // `frameOf` ascending with t.
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (frameOf(c, mid) < p0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            for (std::size_t t = lo; t < weights.size(); ++t) {
                const std::uint64_t g = frameOf(c, t);
                if (g >= p0 + length) break;
                const auto i = static_cast<std::size_t>(g - p0);
                std::fill(score.begin(), score.end(), 0.0);
                const auto& frame = weights[t];
                const std::size_t speakers = std::min(row.size(), frame.size());
                // A cluster's score for this chunk and frame is the highest weight among the local
                // speakers assigned to it.
                for (std::size_t s = 0; s < speakers; ++s) {
                    const int k = row[s];
                    if (k < 0 || static_cast<std::size_t>(k) >= clusters) continue;
                    const auto w = static_cast<double>(frame[s]);
                    if (w > score[static_cast<std::size_t>(k)])
                        score[static_cast<std::size_t>(k)] = w;
                }
                double frameActivity = 0.0;
                // Activity sums all local weights of the frame, and coverage counts the chunks
                // covering it. Their ratio is the estimated speaker count. For example, activities
                // 1.2 and 0.9 give 1.05, which rounds to 1.
                for (const float w : frame) frameActivity += static_cast<double>(w);
                activity[i] += frameActivity;
                coverage[i] += 1.0;
                for (std::size_t k = 0; k < clusters; ++k) {
                    if (score[k] > 0.0) {
                        scoreSums[i * clusters + k] += score[k];
                        scoreCounts[i * clusters + k] += 1.0;
                    }
                }
            }
        }
        skipTo(p0);
        for (std::size_t i = 0; i < length; ++i) {
            std::int64_t speakerCount = 0;
            // A grid frame no chunk covers gets no histogram entry and no active cluster, so every
            // open run closes there.
            if (coverage[i] > 0.0) {
                // Ties to even, as the platform's default rounding does: 0.5 -> 0, 2.5 -> 2.
                const double n = std::nearbyint(activity[i] / coverage[i]);
                const double clamped = std::min(static_cast<double>(maxSpeakers), std::max(n, 0.0));
                speakerCount = std::isnan(clamped) ? 0 : static_cast<std::int64_t>(clamped);
                ++histogram[speakerCount];
            }
            // Averaged scores; 0 where a cluster never scored.
            for (std::size_t k = 0; k < clusters; ++k) {
                const std::size_t cell = i * clusters + k;
                averaged[k] = scoreCounts[cell] > 0.0 ? scoreSums[cell] / scoreCounts[cell] : 0.0;
            }
            active.clear();
            if (speakerCount > 0) {
                // Clusters are ranked by averaged score, with ties going to the lower index. The
                // top `speakerCount` become active even at score 0. For example, [0.2, 0.7, 0.7]
                // with a count of 2 activates clusters 1 and 2.
                for (std::size_t k = 0; k < clusters; ++k) ranked[k] = {k, averaged[k]};
                std::stable_sort(ranked.begin(), ranked.end(),
                                 [](const auto& a, const auto& b) { return a.second > b.second; });
                for (std::int64_t j = 0; j < speakerCount; ++j)
                    active.push_back(ranked[static_cast<std::size_t>(j)].first);
            }
            advance(p0 + i, active, averaged.data());
        }
        next = p0 + length;
        first = end;
    }
    // This closes the runs left after the last piece only when frames remain after it. Otherwise
    // they are emitted below with their own end.
    skipTo(f);
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frameTotal] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frameTotal);
        }
        logger_.debug("Speaker-count histogram " + text);
    }
    // Runs still open after the last frame keep their own end time.
    for (const auto& [k, a] : open) {
        if (a.start < a.end) emit(k, a, a.end);
    }
    // Merging comes before the duration filters, so short pieces joined across small gaps can pass
    // the minimum length.
    return applyDurationFilters(mergeAdjacent(std::move(emitted), mergeGap));
}

// Merges neighbours in start order only. Another speaker's segment starting in between prevents
// the merge. Overlaps count as negative gaps and merge too.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeAdjacent(
    std::vector<TimedSpeakerSegment> segments, double maxGap) const {
    if (segments.empty()) return segments;
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> out;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) -
                           static_cast<double>(current.endTimeSeconds());
        if (next.speakerId() == current.speakerId() && gap <= maxGap) {
            const auto d1 =
                static_cast<double>(current.endTimeSeconds() - current.startTimeSeconds());
            const auto d2 = static_cast<double>(next.endTimeSeconds() - next.startTimeSeconds());
            const auto q1 = static_cast<double>(current.qualityScore());
            const auto q2 = static_cast<double>(next.qualityScore());
            float quality = 0.0f;
            if (d1 + d2 > 0.0) {
                // Quality is weighted by duration. For example, 2 s at 0.8 and 1 s at 0.5 give
                // (1.6 + 0.5) / 3 = 0.7.
                quality = clampedQuality((d1 * q1 + d2 * q2) / (d1 + d2));
            } else {
                quality =
                    std::clamp((current.qualityScore() + next.qualityScore()) * 0.5f, 0.0f, 1.0f);
            }
            // The merged segment keeps the first segment's embedding and start, and the later of
            // the two ends.
            current = TimedSpeakerSegment(
                current.speakerId(), current.embedding(), current.startTimeSeconds(),
                std::max(current.endTimeSeconds(), next.endTimeSeconds()), quality);
        } else {
            out.push_back(current);
            current = next;
        }
    }
    out.push_back(current);
    return out;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::applyDurationFilters(
    std::vector<TimedSpeakerSegment> segments) const {
    // The stricter of the two minimums applies: the embedding segment length and the
    // segmentation's minimum on-duration.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds() - segment.startTimeSeconds() >= minimum)
            kept.push_back(std::move(segment));
    }
    return config_.postProcessing.exclusiveSegments ? makeExclusive(kept) : kept;
}

// Expects segments sorted by start. Each one is trimmed to begin no earlier than the last kept
// segment's end and dropped when nothing, or less than the minimum length, remains. Quality scales
// with the kept fraction. For example, 4–6 s at 0.9 after a segment ending at 5 s becomes 5–6 s at
// 0.45.
std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const auto& segment : segments) {
        const float start = out.empty()
                                ? segment.startTimeSeconds()
                                : std::max(out.back().endTimeSeconds(), segment.startTimeSeconds());
        if (!(start < segment.endTimeSeconds()) || segment.endTimeSeconds() - start < minimum) {
            continue;
        }
        const float length = segment.endTimeSeconds() - segment.startTimeSeconds();
        const float kept = segment.endTimeSeconds() - start;
        const float fraction = length > 0.0f ? kept / length : 1.0f;
        const float quality = std::clamp(fraction * segment.qualityScore(), 0.0f, 1.0f);
        out.emplace_back(segment.speakerId(), segment.embedding(), start, segment.endTimeSeconds(),
                         quality);
    }
    return out;
}

// Averages the embeddings of each speaker id. The first segment fixes the vector length, and a
// later vector of a different length adds only the shared prefix. Every segment still counts in
// the divisor.
std::map<std::string, std::vector<float>> OfflineReconstruction::speakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::int64_t> counts;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId(), segment.embedding());
        if (!inserted) {
            auto& sum = it->second;
            const std::size_t n = std::min(sum.size(), segment.embedding().size());
            for (std::size_t i = 0; i < n; ++i) sum[i] += segment.embedding()[i];
        }
        ++counts[segment.speakerId()];
    }
    for (auto& [id, sum] : sums) {
        const float reciprocal = 1.0f / static_cast<float>(counts[id]);
        platform::accel::scale(sum, reciprocal, sum);
    }
    return sums;
}

}  // namespace sonaveil
