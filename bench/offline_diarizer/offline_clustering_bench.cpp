// The clustering phase (warm start, VBx, centroids, assignment) plus the reconstruction of
// segments for a synthetic hour: 1800 windows of 10 s, 2 s apart, 589 frames each, with six
// speakers taking turns of 2.5 to 16 s (about 3600 embeddings). Prints the audio duration over
// the median time taken; the goal is at least 200 times real time.
//
// A warm-up run precedes the rounds; the median round counts.
//
// Usage: offline_clustering_bench [windows, default 1800] [rounds, default 7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "diarization/offline/PlantedRecording.hpp"
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"

using namespace sonaveil;

namespace {

constexpr int kSpeakers = 6;

// Turn boundaries and speakers over `seconds`: a new speaker (never the same twice in a row)
// every 2.5 to 16 s.
struct Turns {
    std::vector<double> ends;
    std::vector<int> speakers;
    int at(double t) const {
        const auto it = std::upper_bound(ends.begin(), ends.end(), t);
        return it == ends.end() ? speakers.back() : speakers[static_cast<std::size_t>(it - ends.begin())];
    }
};

Turns conversation(double seconds) {
    std::mt19937 rng(38);
    std::uniform_real_distribution<double> length(2.5, 16.0);
    std::uniform_int_distribution<int> next(1, kSpeakers - 1);
    Turns turns;
    int speaker = 0;
    for (double t = 0.0; t < seconds;) {
        t += length(rng);
        turns.ends.push_back(t);
        turns.speakers.push_back(speaker);
        speaker = (speaker + next(rng)) % kSpeakers;
    }
    return turns;
}

std::size_t runOnce(const testing::PlantedRecording& recording, const PLDATransform& plda,
                    const OfflineDiarizerConfig& config, const AppLogger& logger) {
    const auto phase = OfflineClusteringPhase::run(
        recording.embeddings, recording.segmentation.numChunks, recording.segmentation.numSpeakers,
        config, plda, logger);
    const auto segments = OfflineReconstruction(config).reconstruct(
        recording.segmentation, phase.chunkAssignments, phase.centroids);
    return segments.size() * 1000 + phase.centroids.size();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t windows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1800;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (windows < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: offline_clustering_bench [windows >= 1] [rounds >= 1]\n");
        return 2;
    }
    const double seconds = static_cast<double>(windows - 1) * 2.0 + 10.0;
    const Turns turns = conversation(seconds);
    const auto recording = testing::plantRecording(windows, 2.0, 10.0, 589,
                                                   [&](double t) { return turns.at(t); });
    const PLDATransform plda(testing::makePlda().model, std::vector<double>(128, 1.0));
    const OfflineDiarizerConfig config;
    const AppLogger logger("OfflineDiarizer");

    const std::size_t check = runOnce(recording, plda, config, logger);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t result = runOnce(recording, plda, config, logger);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result != check) {
            std::fprintf(stderr, "rounds disagree\n");
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%zu windows, %.0f s of audio, %zu embeddings, %zu speakers, %zu segments\n",
                windows, seconds, recording.embeddings.size(), check % 1000, check / 1000);
    std::printf("clustering + reconstruction: median %.1f ms over %d rounds\n", median * 1e3,
                rounds);
    std::printf("speed: %.0fx real time (goal: at least 200x)\n", seconds / median);
    return 0;
}
