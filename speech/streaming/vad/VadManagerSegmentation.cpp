// Speech segments of a whole recording from its per-chunk voice-activity probabilities.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sonaveil/streaming/vad/VadManager.hpp"

namespace sonaveil {

namespace {

// Truncates toward zero, so any fraction of a sample is dropped.
std::int64_t samplesOf(double seconds) {
    return static_cast<std::int64_t>(seconds * VadManager::sampleRate);
}

// A silence inside open speech, recorded when speech resumed after it and only if it lasted longer
// than minSilenceAtMaxSpeech; split points for over-long speech are chosen among these.
struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    float minProbability = 0.0f;
};

// The silence run still in progress: the sample where its first low chunk began and the lowest
// probability seen in it so far.
struct SilenceRun {
    std::int64_t start = 0;
    float lowest = 0.0f;
};

}  // namespace

// Walks the chunks in order, chunk k covering samples from k * chunkSize. Speech opens at the
// first chunk at or above threshold. It closes once a run of chunks below the negative threshold
// lasts minSilenceDuration, or it is split when it outgrows maxSpeechDuration. Pieces shorter than
// minSpeechDuration are dropped and the rest are padded.
std::vector<VadManager::SampleRange> VadManager::speechSampleRanges(
    std::span<const float> probabilities, std::int64_t total, const VadSegmentationConfig& config,
    float threshold) {
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration());
    const std::int64_t pad = samplesOf(config.speechPadding());
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());
    const std::int64_t minSilenceAtMax = samplesOf(config.minSilenceAtMaxSpeech());
    const bool limited = !std::isinf(config.maxSpeechDuration());
    // The limit leaves room for one chunk and for padding on both sides; e.g. a limit of 160000
    // samples with pad 480 leaves 159040 - chunkSize, floored at 0.
    const std::int64_t maxSpeech =
        limited
            ? std::max<std::int64_t>(0, samplesOf(config.maxSpeechDuration()) - chunkSize - 2 * pad)
            : 0;
    const float negative = config.effectiveNegativeThreshold(threshold);

    bool open = false;
    std::int64_t speechStart = 0;
    std::optional<SilenceRun> silence;
    std::vector<CandidateSilence> candidates;
    std::vector<SampleRange> ranges;

    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        const float q = probabilities[k];
        const std::int64_t s = static_cast<std::int64_t>(k) * chunkSize;
        if (q >= threshold) {
            // Speech resumed: a silence run that was long enough becomes a split candidate, and
            // shorter ones are forgotten.
            if (silence) {
                const std::int64_t d = s - silence->start;
                if (d > minSilenceAtMax) candidates.push_back({silence->start, d, silence->lowest});
                silence.reset();
            }
            // The opening chunk skips the length and silence checks.
            if (!open) {
                open = true;
                speechStart = s;
                continue;
            }
        } else if (!open) {
            continue;
        }

        bool checkSilence = true;
        // Length runs from speechStart to the start of the current chunk and is checked on every
        // chunk while speech is open, whether that chunk is speech or not.
        if (limited && s - speechStart > maxSpeech) {
            // Split at the best silence seen inside the speech, else at this chunk.
            const CandidateSilence* chosen = nullptr;
            if (!candidates.empty()) {
                // Returns the first of the longest accepted candidates, or null when none is
                // accepted.
                auto longest = [](auto first, auto last, auto accept) {
                    const CandidateSilence* best = nullptr;
                    for (auto it = first; it != last; ++it) {
                        if (!accept(*it)) continue;
                        if (!best || it->duration > best->duration) best = &*it;
                    }
                    return best;
                };
                const float splitBelow = config.silenceThresholdForSplit();
                chosen = longest(candidates.begin(), candidates.end(),
                                 [&](const auto& c) { return c.minProbability <= splitBelow; });
                // No candidate dipped to silenceThresholdForSplit, so take the longest candidate
                // overall or else the most recent one.
                if (!chosen) {
                    chosen = config.useMaxPossibleSilenceAtMaxSpeech()
                                 ? longest(candidates.begin(), candidates.end(),
                                           [](const auto&) { return true; })
                                 : &candidates.back();
                }
            }
            const std::int64_t cut = chosen ? chosen->start : s;
            // The cut piece is kept only if it is at least minSpeech long; with no candidate the
            // cut falls at the current chunk's start.
            if (speechStart < cut && cut - speechStart >= minSpeech) {
                ranges.push_back({speechStart, std::min(cut, total)});
            }
            const std::optional<std::int64_t> silenceEnd =
                chosen ? std::optional(chosen->start + chosen->duration) : std::nullopt;
            candidates.clear();
            // When a candidate was used, speech reopens where that silence ended and the current
            // chunk is judged afresh as silence. A candidate ending at this very chunk, or no
            // candidate at all, closes the speech instead, and the next chunk at or above
            // threshold reopens it.
            if (silenceEnd && *silenceEnd < s) {
                speechStart = *silenceEnd;
                if (q >= negative) {
                    silence.reset();
                    continue;
                }
                silence = SilenceRun{s, q};
            } else {
                open = false;
                silence.reset();
                continue;
            }
            checkSilence = false;  // the new silence run has length 0
        }

        if (checkSilence) {
            // A chunk between the two thresholds neither starts nor ends a silence run.
            if (q >= negative) continue;
            if (!silence) silence = SilenceRun{s, q};
            silence->lowest = std::min(silence->lowest, q);
        }
        // Run length counts from the run's first low chunk to the start of this one. With
        // minSilence equal to three chunks, a run starting at chunk 10 closes speech at chunk 13,
        // and the range ends at chunk 10's start.
        const std::int64_t d = s - silence->start;
        if (d >= minSilence) {
            if (speechStart < silence->start && silence->start - speechStart >= minSpeech) {
                ranges.push_back({speechStart, std::min(silence->start, total)});
            }
            open = false;
            silence.reset();
            candidates.clear();
        }
    }
    // Speech still open at the end runs to total.
    if (open && speechStart < total && total - speechStart >= minSpeech) {
        ranges.push_back({speechStart, total});
    }

    return padSampleRanges(std::move(ranges), pad, total);
}

std::vector<VadManager::SampleRange> VadManager::padSampleRanges(std::vector<SampleRange> ranges,
                                                                 std::int64_t pad,
                                                                 std::int64_t total) {
    // Widen by the padding; speeches closer than two paddings meet in the middle of the gap.
    const std::size_t m = ranges.size();
    for (std::size_t i = 0; i < m; ++i) {
        SampleRange& range = ranges[i];
        // Only the first range is widened backward here, because every later start was already
        // moved by the previous iteration.
        if (i == 0) range.start = std::max<std::int64_t>(0, range.start - pad);
        if (i + 1 < m) {
            SampleRange& next = ranges[i + 1];
            const std::int64_t gap = next.start - range.end;
            // With pad 480, a gap of 600 widens each side by 300, and a gap of 601 also by 300,
            // leaving one sample between; a gap of 1000 widens by the full 480.
            const std::int64_t widen = gap < 2 * pad ? gap / 2 : pad;
            range.end = std::min(range.end + widen, total);
            next.start = std::max<std::int64_t>(0, next.start - widen);
        } else {
            range.end = std::min(range.end + pad, total);
        }
    }
    // Clamping keeps each range inside [0, total] and drops any that end up empty, so callers may
    // slice the samples with them.
    std::vector<SampleRange> clamped;
    for (SampleRange range : ranges) {
        range.start = std::max<std::int64_t>(0, std::min(range.start, total));
        range.end = std::max(range.start, std::min(range.end, total));
        if (range.start < range.end) clamped.push_back(range);
    }
    return clamped;
}

std::vector<VadManager::SampleRange> VadManager::rangesFor(
    const std::vector<VadResult>& results, std::int64_t totalSamples,
    const VadSegmentationConfig& config) const {
    // No chunks or no audio gives no ranges.
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& r : results) probabilities.push_back(r.probability);
    // The threshold comes from the config, falling back to this manager's defaultThreshold.
    return speechSampleRanges(probabilities, totalSamples, config,
                              config.speechThreshold(config_.defaultThreshold));
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    // Sample indices become seconds by dividing by sampleRate, without rounding.
    for (const SampleRange& r : rangesFor(results, totalSamples, config)) {
        segments.push_back(
            {static_cast<double>(r.start) / sampleRate, static_cast<double>(r.end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    // total is the input's sample count, so the last range ends at the end of the audio rather
    // than at a chunk boundary.
    return segmentSpeech(processAudioSamples(samples), static_cast<std::int64_t>(samples.size()),
                         config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(
    std::span<const float> samples, const VadSegmentationConfig& config) {
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    // Cut at the ranges found: seconds converted back to samples can land one sample early.
    for (const SampleRange& r : rangesFor(processAudioSamples(samples), total, config)) {
        // Each piece is a copy of its range; the clamping in padSampleRanges keeps r.end within
        // the samples.
        pieces.emplace_back(samples.begin() + r.start, samples.begin() + r.end);
    }
    return pieces;
}

}  // namespace sonaveil
