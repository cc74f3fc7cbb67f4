/*
 * Scores a hypothesis diarization against a reference as diarization error rate on a grid of
 * frameStep-second frames. compute validates the inputs, numbers each list's speakers, marks
 * per-frame activity, counts co-active frames for every hypothesis-reference pair, and maps
 * speakers one-to-one by largest overlap through hungarianAssignment. Frames within half a collar
 * of a reference boundary are left out, and each remaining frame adds to miss, false alarm and
 * confusion, all converted to seconds.
 */
#include "sonaveil/diarization/online/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

namespace sonaveil::DiarizationDER {
namespace {

using Index = std::size_t;

// Speakers in order of first appearance plus each segment's speaker index: segments A, B, A give
// labels [A, B] and ofSegment [0, 1, 0].
struct Speakers {
    std::vector<std::string> labels;
    std::vector<Index> ofSegment;
};

Speakers indexSpeakers(const std::vector<DERSpeakerSegment>& segments) {
    Speakers speakers;
    std::unordered_map<std::string, Index> index;
    for (const auto& segment : segments) {
        const auto [it, added] = index.emplace(segment.speaker, speakers.labels.size());
        if (added) speakers.labels.push_back(segment.speaker);
        speakers.ofSegment.push_back(it->second);
    }
    return speakers;
}

// frames x speakers activity flags, row-major.
std::vector<std::uint8_t> activity(const std::vector<DERSpeakerSegment>& segments,
                                   const Speakers& speakers, Index frames, double frameStep) {
    const Index count = speakers.labels.size();
    std::vector<std::uint8_t> active(frames * count, 0);
    const double lastFrame = static_cast<double>(frames);
    for (Index s = 0; s < segments.size(); ++s) {
        const auto& segment = segments[s];
        // Empty or reversed segments mark no frames.
        if (!(segment.start < segment.end)) continue;
        // Boundaries round to the nearest frame, halves down; clamped in floating point so that
        // far-off times cannot overflow the conversion.
        const double first = std::clamp(std::ceil(segment.start / frameStep - 0.5), 0.0, lastFrame);
        const double last = std::clamp(std::ceil(segment.end / frameStep - 0.5), 0.0, lastFrame);
        const Index speaker = speakers.ofSegment[s];
        // Frames are half-open [first, last): with frameStep 0.5, a start of 1.25 gives 2.5 - 0.5
        // = 2 and frame 2, while 1.3 gives 2.1 and frame 3.
        for (auto f = static_cast<Index>(first); f < static_cast<Index>(last); ++f) {
            active[f * count + speaker] = 1;
        }
    }
    return active;
}

void checkArguments(const std::vector<DERSpeakerSegment>& ref,
                    const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
    // Negated comparisons make NaN fail each check as well.
    if (!(std::isfinite(frameStep) && frameStep > 0)) {
        throw std::invalid_argument("frame step must be positive and finite");
    }
    if (!(collar >= 0) || !std::isfinite(collar)) {
        throw std::invalid_argument("collar must be finite and not negative");
    }
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
                throw std::invalid_argument("segment times must be finite");
            }
        }
    }
}

}  // namespace

// Minimum-cost assignment on an n x n row-major cost matrix, returning the column for each row; n
// = 0 gives an empty result.
std::vector<std::size_t> hungarianAssignment(const std::vector<long long>& cost, std::size_t n) {
    // Stands for infinity while leaving headroom below the 64-bit limit for the potential
    // arithmetic.
    constexpr long long sentinel = (1LL << 61) - 1;
    // Potentials method over 1-based rows and columns; column 0 is the free slot of the row
    // being added.
    std::vector<long long> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        // Row i enters through the virtual column 0; the inner loop grows a tree of tight columns
        // until it reaches a free one.
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<long long> minv(n + 1, sentinel);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            long long delta = sentinel;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const long long current = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (current < minv[j]) {
                    minv[j] = current;
                    way[j] = j0;
                }
                // delta is the smallest reduced cost over unused columns; the update below keeps
                // used columns tight and lowers every other minv by the same amount.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Augments along the recorded way links, shifting rows one column back toward 0 so row i
        // receives a column.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> columnOfRow(n, 0);
    for (std::size_t j = 1; j <= n; ++j) {
        if (p[j] != 0) columnOfRow[p[j] - 1] = j - 1;
    }
    return columnOfRow;
}

DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
    checkArguments(ref, hyp, frameStep, collar);

    double horizon = 0.0;
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) horizon = std::max(horizon, segment.end);
    }
    // The grid covers 0 to the latest end plus one frame: horizon 2.5 s and step 0.5 give 6
    // frames. The <= test also rejects NaN.
    const double frameCount = std::ceil(horizon / frameStep) + 1.0;
    if (!(frameCount <= maxFrames)) {
        throw std::invalid_argument("the frame grid would exceed 10^8 frames");
    }
    const auto frames = static_cast<Index>(frameCount);

    const Speakers refSpeakers = indexSpeakers(ref);
    const Speakers hypSpeakers = indexSpeakers(hyp);
    const Index nRef = refSpeakers.labels.size();
    const Index nHyp = hypSpeakers.labels.size();
    DERResult result;
    // With no speakers on either side every total stays 0.
    if (nRef == 0 && nHyp == 0) return result;

    const auto refActive = activity(ref, refSpeakers, frames, frameStep);
    const auto hypActive = activity(hyp, hypSpeakers, frames, frameStep);

    std::vector<long long> overlap(nHyp * nRef, 0);
    for (Index f = 0; f < frames; ++f) {
        for (Index h = 0; h < nHyp; ++h) {
            if (!hypActive[f * nHyp + h]) continue;
            for (Index r = 0; r < nRef; ++r) {
                if (refActive[f * nRef + r]) ++overlap[h * nRef + r];
            }
        }
    }

    // Hypothesis speaker -> reference speaker, or nRef when unmapped.
    std::vector<Index> mapped(nHyp, nRef);
    // The cost matrix is padded to square with the largest overlap, the cost of a zero-overlap
    // pair. Example: overlaps h0 [5, 1] and h1 [2, 4] give costs [0, 4] and [3, 1]; h0 to r0 and
    // h1 to r1 costs 1 against 7, keeping overlap 9.
    const Index n = std::max(nHyp, nRef);
    const long long largest =
        overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<long long> cost(n * n, largest);
    for (Index h = 0; h < nHyp; ++h) {
        for (Index r = 0; r < nRef; ++r) cost[h * n + r] = largest - overlap[h * nRef + r];
    }
    const auto columns = hungarianAssignment(cost, n);
    for (Index h = 0; h < nHyp; ++h) {
        const Index r = columns[h];
        // A pair assigned only through padding or with no shared frame stays unmapped, so that
        // hypothesis speaker never counts as correct and adds to confusion wherever it overlaps
        // reference speech.
        if (r < nRef && overlap[h * nRef + r] > 0) {
            mapped[h] = r;
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[r];
        }
    }

    std::vector<std::uint8_t> scored(frames, 1);
    if (collar > 0) {
        const double half = collar / 2.0;
        const double lastFrame = static_cast<double>(frames);
        for (const auto& segment : ref) {
            if (!(segment.start < segment.end)) continue;
            for (const double t : {segment.start, segment.end}) {
                // Each reference boundary t hides frames from floor((t - half)/step) up to ceil((t
                // + half)/step); collar 0.5, step 0.25 and t = 1.0 hide frames 3 and 4.
                const double from = std::clamp(std::floor((t - half) / frameStep), 0.0, lastFrame);
                const double to = std::clamp(std::ceil((t + half) / frameStep), 0.0, lastFrame);
                for (auto f = static_cast<Index>(from); f < static_cast<Index>(to); ++f) {
                    scored[f] = 0;
                }
            }
        }
    }

    long long miss = 0, falseAlarm = 0, confusion = 0, totalRef = 0;
    for (Index f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        long long r = 0, h = 0, correct = 0;
        for (Index s = 0; s < nRef; ++s) r += refActive[f * nRef + s];
        for (Index s = 0; s < nHyp; ++s) {
            if (!hypActive[f * nHyp + s]) continue;
            ++h;
            if (mapped[s] < nRef && refActive[f * nRef + mapped[s]]) ++correct;
        }
        // Per frame with r reference and h hypothesis speakers: r = 2, h = 1 and no correct match
        // add 1 miss and 1 confusion.
        miss += std::max(0LL, r - h);
        falseAlarm += std::max(0LL, h - r);
        confusion += std::min(r, h) - correct;
        totalRef += r;
    }
    // Frame counts become seconds by multiplying by frameStep.
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(totalRef) * frameStep;
    // No reference speech gives a DER of 0, even when there are false alarms.
    result.der = result.totalRefSpeech > 0
                     ? (result.falseAlarm + result.miss + result.confusion) / result.totalRefSpeech
                     : 0.0;
    return result;
}

}  // namespace sonaveil::DiarizationDER
