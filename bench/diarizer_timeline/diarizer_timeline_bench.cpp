// One hour of four-slot speaker activity at 12.5 frames/s, fed to a timeline as a streaming
// diarizer does (chunks of 6 finalized and 7 tentative frames through addChunk), against one
// rebuild of the same predictions that finalizes the result. Prints both rates as multiples of
// real time and the ratio of their times; the goal is streaming within 4x the rebuild.
//
// Each round runs both sides in alternating order after a warm-up; the median round counts.
//
// Usage: diarizer_timeline_bench [minutes of audio, default 60] [rounds, default 7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

using namespace sonaveil;

namespace {

constexpr std::int64_t kSlots = 4;
constexpr std::int64_t kFinalized = 6;
constexpr std::int64_t kTentative = 7;

// A conversation: turns of 1-12 s by one speaker, sometimes overlapped by a second, short
// pauses, and noisy probabilities around the model's usual levels.
std::vector<float> conversation(std::int64_t frames) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> turn(12, 150), pause(0, 12), who(0, kSlots - 1);
    std::vector<float> out(static_cast<std::size_t>(frames * kSlots));
    for (auto& v : out) v = 0.08f * unit(rng);
    for (std::int64_t f = 0; f < frames;) {
        const int speaker = who(rng);
        const int other = unit(rng) < 0.2f ? who(rng) : -1;
        const std::int64_t end = std::min<std::int64_t>(frames, f + turn(rng));
        for (std::int64_t g = f; g < end; ++g) {
            out[static_cast<std::size_t>(g * kSlots + speaker)] = 0.6f + 0.4f * unit(rng);
            if (other >= 0 && g < f + 25) {
                out[static_cast<std::size_t>(g * kSlots + other)] = 0.3f + 0.5f * unit(rng);
            }
        }
        f = end + pause(rng);
    }
    return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The streaming side: every chunk's arrays are cut from the stream, as a diarizer builds them.
std::size_t stream(const std::vector<float>& predictions, std::int64_t frames) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    std::size_t segments = 0;
    for (std::int64_t at = 0; at < frames; at += kFinalized) {
        const std::int64_t f = std::min(kFinalized, frames - at);
        const std::int64_t t = std::min(kTentative, frames - at - f);
        const auto begin = predictions.begin() + at * kSlots;
        auto update = timeline.addChunk(DiarizerChunkResult(
            at, std::vector<float>(begin, begin + f * kSlots), f,
            std::vector<float>(begin + f * kSlots, begin + (f + t) * kSlots), t));
        segments += update.finalizedSegments.size();
    }
    timeline.finalize();
    std::size_t stored = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) stored += speaker->segmentCount();
    return segments > 0 ? stored : 0;
}

// The one-shot side: the same predictions in one rebuild, finalized.
std::size_t rebuild(const std::vector<float>& predictions) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.rebuild(predictions, {}, false, true);
    std::size_t stored = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) stored += speaker->segmentCount();
    return stored;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const float frameSeconds = DiarizerTimelineConfig::sortformerDefault().frameDurationSeconds;
    const auto frames = static_cast<std::int64_t>(minutes * 60.0 / frameSeconds);
    const double audioSeconds = static_cast<double>(frames) * frameSeconds;
    const auto predictions = conversation(frames);

    // Warm-up, and a check that both sides find the same speech.
    const std::size_t streamed = stream(predictions, frames);
    const std::size_t rebuilt = rebuild(predictions);
    if (streamed != rebuilt || rebuilt == 0) {
        std::fprintf(stderr, "segment counts differ: streaming %zu, rebuild %zu\n", streamed,
                     rebuilt);
        return 1;
    }

    std::vector<double> streamTimes, rebuildTimes;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool streamingNow = (side == 0) == (round % 2 == 0);
            const auto start = std::chrono::steady_clock::now();
            const std::size_t n = streamingNow ? stream(predictions, frames) : rebuild(predictions);
            const double elapsed = secondsSince(start);
            if (n != rebuilt) return 1;
            (streamingNow ? streamTimes : rebuildTimes).push_back(elapsed);
        }
    }
    const double streamTime = median(streamTimes);
    const double rebuildTime = median(rebuildTimes);
    std::printf("%.0f s of %lld-slot predictions (%lld frames, %zu segments), %d rounds\n",
                audioSeconds, static_cast<long long>(kSlots), static_cast<long long>(frames),
                rebuilt, rounds);
    std::printf("streaming (%lld + %lld frame chunks): %.2f ms, %.0fx real time\n",
                static_cast<long long>(kFinalized), static_cast<long long>(kTentative),
                streamTime * 1e3, audioSeconds / streamTime);
    std::printf("one-shot rebuild:                 %.2f ms, %.0fx real time\n", rebuildTime * 1e3,
                audioSeconds / rebuildTime);
    std::printf("ratio streaming / rebuild: %.2f (goal <= 4)\n", streamTime / rebuildTime);
    return 0;
}
