// Memory of the offline reconstruction on a whole day: 24 h of 10 s windows (589 frames each,
// back to back) with three local speakers taking turns among 64 clusters. Prints the growth of
// the peak resident set while the segments are built, next to what one frame × cluster grid of
// the whole recording would take. The goal: the working arrays stay a few MB whatever the length,
// so the growth is that plus the segments themselves (each carries its speaker's 256-value
// embedding, about 3 KB a segment while they are merged and filtered).
//
// The peak is reset before the reconstruction (/proc/self/clear_refs), so the figure is the
// reconstruction's own; the time taken is printed too.
//
// Usage: offline_reconstruction_memory_bench [hours, default 24] [clusters, default 64]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"
#include "system/System.hpp"

using namespace sonaveil;

namespace {

constexpr std::size_t kFrames = 589;
constexpr double kWindow = 10.0;

// A whole number from a command line argument, or `fallback` when there is none.
std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
    if (argc <= index) return fallback;
    const std::string_view text(argv[index]);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t hours = argument(argc, argv, 1, 24);
    const std::size_t clusters = argument(argc, argv, 2, 64);
    if (hours < 1 || hours > 48 || clusters < 1 || clusters > 4096) {
        std::fprintf(
            stderr,
            "usage: offline_reconstruction_memory_bench [hours 1..48] [clusters 1..4096]\n");
        return 2;
    }
    const std::size_t windows = hours * 3600 / static_cast<std::size_t>(kWindow);
    SegmentationOutput segmentation;
    segmentation.numChunks = static_cast<std::int64_t>(windows);
    segmentation.numFrames = kFrames;
    segmentation.frameDuration = kWindow / kFrames;
    std::vector<std::vector<int>> assignments;
    segmentation.speakerWeights.reserve(windows);
    for (std::size_t c = 0; c < windows; ++c) {
        segmentation.chunkOffsets.push_back(static_cast<double>(c) * kWindow);
        // Each local speaker holds a third of the window; the clusters come round in turn.
        std::vector<std::vector<float>> frames(kFrames, std::vector<float>(3, 0.0f));
        for (std::size_t t = 0; t < kFrames; ++t)
            frames[t][std::min<std::size_t>(2, t * 3 / kFrames)] = 1.0f;
        segmentation.speakerWeights.push_back(std::move(frames));
        assignments.push_back({static_cast<int>((3 * c) % clusters),
                               static_cast<int>((3 * c + 1) % clusters),
                               static_cast<int>((3 * c + 2) % clusters)});
    }
    std::vector<std::vector<double>> centroids(clusters, std::vector<double>(256, 0.5));
    OfflineDiarizerConfig config;

    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const auto before = platform::system::peakResidentMemoryBytes();
    const auto start = std::chrono::steady_clock::now();
    const auto segments =
        OfflineReconstruction(config).reconstruct(segmentation, assignments, centroids);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = platform::system::peakResidentMemoryBytes();

    const double frames = static_cast<double>(windows) * kFrames;
    // Score sums, score counts and averages per frame and cluster, 8 bytes each.
    const double wholeGrid = frames * static_cast<double>(clusters) * 3.0 * 8.0;
    std::printf("%zu h, %zu windows of %zu frames, %zu clusters: %zu segments in %.2f s\n", hours,
                windows, kFrames, clusters, segments.size(), seconds);
    if (reset && before && after) {
        std::printf(
            "peak resident set grew by %.1f MB during the reconstruction (from %.1f MB); "
            "one grid over the whole recording would take %.1f MB\n",
            megabytes(*after - *before), megabytes(*before), wholeGrid / (1024.0 * 1024.0));
    } else {
        std::printf(
            "peak resident set could not be reset or read; one grid over the whole recording "
            "would take "
            "%.1f MB\n",
            wholeGrid / (1024.0 * 1024.0));
    }
    return segments.empty() ? 1 : 0;
}
