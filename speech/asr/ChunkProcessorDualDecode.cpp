// The dual-decode path: the first chunks are decoded along three chunk plans, the most plausible
// plan is kept and the rest of the recording is decoded along it, one chunk at a time.
#include <algorithm>
#include <cmath>

#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/asr/DualDecodeStatistics.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {

namespace {

// Several sizes here are whole multiples of this frame length, so chunk starts and warm-ups fall
// on frame boundaries.
constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;
// Samples read for one chunk, warm-up included: one window less half a frame, in whole frames.
constexpr int decodeWindow = 239360;
// A plan-B warm-up is capped at seven frames, and also at the chunk start, since nothing can be
// read before sample 0.
constexpr int largestWarmup = 7 * frameSamples;
// At most chunks 1 to 3 are probed along all three plans before one plan is kept.
constexpr int lastProbeIndex = 3;

using Plan = DualDecodeStatistics::Plan;
using ChunkTokens = std::vector<TimedToken>;

}  // namespace

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, std::span<AsrManager* const> workers, int decoderLayers,
    int maxModelSamples, Clock::time_point startTime, const ProgressHandler& progressHandler,
    std::optional<Language> language, const std::stop_token& stop) const {
    const AppLogger logger("ChunkProcessor");
    (void)maxModelSamples;  // every chunk decode pads to the model window itself

    const int overlap = overlapSamples(decodeWindow);
    // The stride is at least one frame and is rounded down to whole frames: if decodeWindow minus
    // the overlap were below one frame, the stride would be exactly one frame.
    const int stride = std::max(frameSamples, decodeWindow - overlap) / frameSamples * frameSamples;
    const std::vector<ChunkStartDecision> planA = planChunkStarts(decodeWindow, stride, false);
    const std::vector<ChunkStartDecision> planB = planChunkStarts(decodeWindow, stride, true);
    const std::vector<ChunkStartDecision> planC = fixedChunkStarts(stride);
    // Every decode runs on the first worker when there is one, otherwise on the manager, and all
    // decodes reuse the same sample buffer.
    AsrManager& recogniser = workers.empty() ? manager : *workers.front();
    std::vector<float> buffer;

    // One chunk from start s with a warm-up of w samples decoded but not recorded.
    auto decode = [&](std::int64_t s, std::int64_t w) -> ChunkTokens {
        // The warm-up is taken out of the window, so warm-up plus recorded part never exceeds
        // decodeWindow, with at least one frame recorded.
        const std::int64_t length = std::max<std::int64_t>(frameSamples, decodeWindow - w);
        const std::int64_t nominalEnd = s + length;
        const std::int64_t end = std::min(nominalEnd, totalSamples_);
        if (s >= end) return {};
        ChunkWindow window;
        window.readStart = s - w;
        window.end = end;
        // A chunk is last when its unclipped end reaches the recording's end, even if the clipped
        // end was shortened.
        window.isLast = nominalEnd >= totalSamples_;
        // This is the frame index of the start s, counted from the start of the recording.
        if (w > 0) window.recordFromFrame = static_cast<int>(s / frameSamples);
        return decodeChunk(recogniser, decoderLayers, window, language, stop, buffer);
    };
    // Progress is measured against plan A's chunk count. The chosen plan can have more chunks,
    // hence the cap at 1.0.
    const double denominator = static_cast<double>(planA.size());
    auto report = [&](std::size_t done) {
        if (progressHandler)
            progressHandler(std::min(1.0, static_cast<double>(done) / denominator));
    };

    std::vector<ChunkTokens> committed;
    // The first chunk is decoded once, from plan A's first start with no warm-up, and is kept
    // whichever plan wins.
    committed.push_back(decode(planA.front().start, 0));
    report(1);

    std::vector<ChunkTokens> probeA;
    std::vector<ChunkTokens> probeB;
    std::vector<ChunkTokens> probeC;
    // With a single chunk there is nothing to probe. Otherwise chunks 1 to min(3, size − 1) are
    // probed, so a 3-chunk plan A probes chunks 1 and 2.
    const std::size_t last =
        planA.size() > 1 ? std::min<std::size_t>(lastProbeIndex, planA.size() - 1) : 0;
    for (std::size_t i = 1; i <= last; ++i) {
        checkCancellation(stop);
        const std::int64_t sA = planA[i].start;
        probeA.push_back(decode(sA, 0));
        // When plan B has no chunk at this index, or when B or C starts where A does, A's tokens
        // are reused and no second decode is run.
        if (i >= planB.size()) {
            probeB.push_back(probeA.back());
        } else if (planB[i].useWarmupPrefix) {
            probeB.push_back(
                decode(planB[i].start, std::min<std::int64_t>(planB[i].start, largestWarmup)));
        } else {
            probeB.push_back(planB[i].start == sA ? probeA.back() : decode(planB[i].start, 0));
        }
        probeC.push_back(i >= planC.size() || planC[i].start == sA ? probeA.back()
                                                                   : decode(planC[i].start, 0));
    }

    // This is half the overlap in frames, truncated and then halved in integers. With
    // overlapSeconds_ 2.0: trunc(25.0) = 25, and 25 / 2 = 12 frames.
    const int tolerance = static_cast<int>(std::trunc(overlapSeconds_ * 12.5)) / 2;
    const DualDecodeStatistics statistics =
        DualDecodeStatistics::from(probeA, probeB, probeC, tolerance);
    const Plan chosen = statistics.choose();
    logger.debug(statistics.report(chosen));

    const std::vector<ChunkStartDecision>& plan = chosen == Plan::a   ? planA
                                                  : chosen == Plan::b ? planB
                                                                      : planC;
    // The reference is non-const because the winning probe tokens are moved into committed.
    std::vector<ChunkTokens>& probe = chosen == Plan::a   ? probeA
                                      : chosen == Plan::b ? probeB
                                                          : probeC;
    // Appending after chunk 0 keeps committed[i] aligned with plan[i] for i up to last.
    for (auto& tokens : probe) committed.push_back(std::move(tokens));
    if (last > 0) report(last + 1);

    for (std::size_t i = last + 1; i < plan.size(); ++i) {
        checkCancellation(stop);
        const std::int64_t s = plan[i].start;
        // Only plan B decodes with warm-up, and only where the planner flagged the start.
        const std::int64_t w = chosen == Plan::b && plan[i].useWarmupPrefix
                                   ? std::min<std::int64_t>(s, largestWarmup)
                                   : 0;
        committed.push_back(decode(s, w));
        report(i + 1);
    }
    // All kept chunks are merged and turned into the result in one pass.
    return assemble(manager, committed, startTime);
}

}  // namespace sonaveil
