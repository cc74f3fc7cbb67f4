// Chunk starts moved from the fixed grid to nearby quiet points, so that a chunk seam falls
// between words where it can.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {

namespace {

constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;
// A chunk begins at least this far before the nominal end of the previous one.
constexpr int overlapGuard = 6 * frameSamples;
// The wide search looks 50 frames either side of the grid point. A quiet point there must be at
// most 5% of the median energy.
constexpr int wideSearchFrames = 50;
// The narrow fallback search looks 6 frames either side and accepts up to 35% of its median.
constexpr int narrowSearchFrames = 6;
constexpr double wideQuietFactor = 0.05;
constexpr double narrowQuietFactor = 0.35;
constexpr double boundaryEnergyFactor = 0.8;
// The onset test reads 3200 samples as ten windows of 320 samples each.
constexpr int speechWindow = 320;
constexpr int speechSpan = 3200;
constexpr double speechRms = 0.003;

// Search gathers every energy it measured, and keeps the lowest one with its sample position. The
// best position starts as the caller's fallback.
struct Search {
    std::vector<double> energies;
    std::int64_t best = 0;
    double bestEnergy = FLT_MAX;

    // For an even count this returns the upper of the two middle values: with 4 energies it is
    // sorted element 2. Callers only call it on a non-empty list.
    double median() const {
        std::vector<double> sorted = energies;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        return *middle;
    }
    bool bestIsQuiet(double median, double factor) const {
        // With a zero median, only a point of exactly zero energy counts as quiet.
        return median > 0.0 ? bestEnergy <= factor * median : bestEnergy <= 0.0;
    }
};

}  // namespace

// This is the mean square of the samples in [position − halfWidth, position + halfWidth), clipped
// to the recording. It is 0.0 when nothing is left.
double ChunkProcessor::meanEnergy(std::int64_t position, int halfWidth) const {
    const std::int64_t first = std::max<std::int64_t>(position - halfWidth, 0);
    const std::int64_t last = std::min<std::int64_t>(position + halfWidth, totalSamples_);
    if (last <= first) return 0.0;
    std::vector<float> samples(static_cast<std::size_t>(last - first), 0.0f);
    sampleSource_->copySamples(samples, first, last - first);
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    return sum / static_cast<double>(samples.size());
}

bool ChunkProcessor::hasSpeechOnset(std::int64_t position) const {
    const std::int64_t available =
        std::clamp<std::int64_t>(totalSamples_ - position, 0, speechSpan);
    // The recording ends before the whole span could be heard: count it as speech.
    if (available < speechSpan) return true;
    std::vector<float> samples(speechSpan, 0.0f);
    sampleSource_->copySamples(samples, position, speechSpan);
    for (int w = 0; w < speechSpan; w += speechWindow) {
        double sum = 0.0;
        for (int k = w; k < w + speechWindow; ++k)
            sum += static_cast<double>(samples[k]) * samples[k];
        // One loud window is enough. A window mean square of 1e-5 gives an RMS of about 0.00316,
        // which is at least 0.003, so it counts as speech.
        if (std::sqrt(sum / speechWindow) >= speechRms) return true;
    }
    return false;
}

std::vector<ChunkStartDecision> ChunkProcessor::planChunkStarts(int chunkSamples, int strideSamples,
                                                                bool useWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    const std::int64_t T = totalSamples_;
    const std::int64_t C = chunkSamples;
    const std::int64_t S = std::max(strideSamples, 1);
    // A recording no longer than one stride is a single chunk.
    if (T <= S) return plan;
    const std::int64_t lastFrame = (T - 1) / frameSamples;

    std::int64_t prev = 0;
    for (std::int64_t target = S; target < T; target += S) {
        // Each start lies at least one frame after the previous start. It also lies early enough
        // to overlap the previous chunk by the guard.
        const std::int64_t latest = prev + C - overlapGuard;
        const std::int64_t earliest = prev + frameSamples;
        const std::int64_t tf = target / frameSamples;
        const std::int64_t lower = std::max(tf * frameSamples, earliest);
        const std::int64_t fallback = std::min(lower, latest);

        // Frame positions at or before prev, or past latest, are skipped. This also drops the
        // negative frames a narrow search can reach near the start. The strict comparison keeps
        // the earliest of equal energies.
        auto search = [&](std::int64_t firstFrame, std::int64_t endFrame) {
            Search result;
            result.best = fallback;
            for (std::int64_t f = firstFrame; f <= endFrame; ++f) {
                const std::int64_t q = f * frameSamples;
                if (q <= prev || q > latest) continue;
                const double e = meanEnergy(q, frameSamples);
                result.energies.push_back(e);
                if (e < result.bestEnergy) {
                    result.best = q;
                    result.bestEnergy = e;
                }
            }
            return result;
        };

        std::int64_t chosen = fallback;
        bool warmup = false;
        bool decided = false;
        // The wide search never looks before frame 1 or past the last frame that holds samples.
        const Search wide = search(std::max<std::int64_t>(tf - wideSearchFrames, 1),
                                   std::min(tf + wideSearchFrames, lastFrame));
        if (!wide.energies.empty()) {
            const double median = wide.median();
            if (wide.bestIsQuiet(median, wideQuietFactor)) {
                decided = true;
                chosen = wide.best;
                if (useWarmupPrefix) {
                    warmup = hasSpeechOnset(wide.best);
                    // Speech right after a quiet point that is early, while the grid point and
                    // the next seam are loud: the grid point cuts no better, so keep it plain.
                    const std::int64_t nextSeam = wide.best + C - overlapGuard;
                    if (median > 0.0 && warmup && wide.best < fallback && nextSeam < T &&
                        meanEnergy(fallback, frameSamples) > boundaryEnergyFactor * median &&
                        meanEnergy(nextSeam, frameSamples) > boundaryEnergyFactor * median) {
                        chosen = fallback;
                        warmup = false;
                    }
                }
            }
        }
        if (!decided) {
            const Search narrow =
                search(tf - narrowSearchFrames, std::min(tf + narrowSearchFrames, lastFrame));
            chosen =
                !narrow.energies.empty() && narrow.bestIsQuiet(narrow.median(), narrowQuietFactor)
                    ? narrow.best
                    : fallback;
            // Starts found by the narrow search, or taken from the fallback, never get a warm-up.
            warmup = false;
        }
        // When latest is at or before prev, the fallback can fail to move forward. The start is
        // then pushed one stride on, capped at the recording's end.
        if (chosen <= prev) chosen = std::min(prev + S, T);
        plan.push_back({chosen, warmup});
        prev = chosen;
    }
    return plan;
}

}  // namespace sonaveil
