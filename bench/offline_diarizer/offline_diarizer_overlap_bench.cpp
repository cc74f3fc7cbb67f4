// A whole offline diarization of ten minutes of 16 kHz audio through OfflineDiarizerManager,
// whose segmentation and embedding stages overlap through the chunk channel, against the same
// stages run one after the other (segmentation to its end, then the embedding stage, then the
// same clustering and reconstruction). The in-process models spend a fixed CPU time per call:
// segmentation per window, the embedding model per embedding, so both stages cost about the same.
// Prints the speed-up of the overlap; the goal is at least 1.6 times.
//
// Both stages burn CPU time, so the overlap can only pay off with two cores to itself. The bench
// reads the CPUs it may run on and the load of the other processes (the load average before the
// rounds, and the machine's busy time during them less its own) and says plainly when it did not
// get two idle cores: the ratio then says nothing about the overlap.
//
// A warm-up of each side precedes the rounds; the sides alternate and the median round counts.
//
// Usage: offline_diarizer_overlap_bench [seconds of audio, default 600] [rounds, default 5]

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "StubModels.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerManager.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

using namespace sonaveil;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using offline_bench::answering;
using offline_bench::kClasses;
using offline_bench::kFrames;
using offline_bench::segmentationScores;
constexpr double kSegmentationSecondsPerWindow = 0.002;
constexpr double kEmbeddingSecondsPerCall = 0.001;

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Spends the given CPU time of the calling thread.
void spend(double seconds) {
    const double until = threadCpuSeconds() + seconds;
    volatile double sink = 0.0;
    while (threadCpuSeconds() < until) {
        for (int i = 0; i < 1000; ++i) sink = sink + 1.0;
    }
}

OfflineDiarizerModels spendingModels() {
    OfflineDiarizerModels models;
    models.segmentationModel = answering(
        {FeatureDescription::multiArray("audio", {})}, {{"segments", segmentationScores()}},
        [](const platform::ml::FeatureProvider& in) {
            const auto windows = in.featureValue("audio")->multiArrayValue()->shape()[0];
            spend(kSegmentationSecondsPerWindow * static_cast<double>(windows));
        });
    models.fbankModel =
        answering({FeatureDescription::multiArray("audio", {1, 1, 160000})},
                  {{"fbank_features", MultiArray({1, 80, 998}, MultiArrayDataType::float32)}}, {});
    MultiArray embedding({1, 256}, MultiArrayDataType::float32);
    for (std::int64_t j = 0; j < 256; ++j)
        embedding.setValue(j, std::cos(0.1 * static_cast<double>(j)));
    models.embeddingModel =
        answering({FeatureDescription::multiArray("fbank_features", {}),
                   FeatureDescription::multiArray("weights", {1, kFrames})},
                  {{"embedding", embedding}},
                  [](const platform::ml::FeatureProvider&) { spend(kEmbeddingSecondsPerCall); });
    models.pldaRhoModel =
        answering({FeatureDescription::multiArray("embeddings", {})},
                  {{"rho", MultiArray({32, 128}, MultiArrayDataType::float32)}}, {});
    models.pldaPsi = std::vector<double>(128, 1.0);
    return models;
}

// The same stages, one after the other.
std::size_t runSequential(const AudioSampleSource& source, const OfflineDiarizerModels& models,
                          const OfflineDiarizerConfig& config) {
    Channel<SegmentationChunk> chunks;
    const auto segmentation = OfflineSegmentationProcessor().segment(
        source, *models.segmentationModel, config.segmentation,
        [&](const SegmentationChunk& chunk) { return !chunks.send(chunk); });
    chunks.finish();
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                              config);
    const auto embeddings = extractor.extractEmbeddings(source, chunks);
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    const AppLogger logger("OfflineDiarizer");
    const auto clustered = OfflineClusteringPhase::run(
        embeddings, segmentation.numChunks, segmentation.numSpeakers, config, plda, logger);
    return OfflineReconstruction(config)
        .reconstruct(segmentation, clustered.chunkAssignments, clustered.centroids)
        .size();
}

// The CPUs this process may run on.
int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return ::get_nprocs();
    return CPU_COUNT(&set);
}

// The leading numbers of the first line of a kernel file, read without the C locale.
std::vector<double> leadingNumbers(const char* path, std::string_view prefix = {}) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    std::vector<double> numbers;
    if (line.compare(0, prefix.size(), prefix) != 0) return numbers;
    const char* at = line.data() + prefix.size();
    const char* const end = line.data() + line.size();
    while (true) {
        while (at < end && *at == ' ') ++at;
        double value = 0.0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) break;
        numbers.push_back(value);
        at = next;
    }
    return numbers;
}

// The one-minute load average, or a negative value when it cannot be read.
double loadAverage() {
    const auto numbers = leadingNumbers("/proc/loadavg");
    return numbers.empty() ? -1.0 : numbers.front();
}

// Busy and total time of all CPUs so far, in clock ticks, from /proc/stat; zeros when unreadable.
struct CpuTicks {
    double busy = 0.0, total = 0.0;
};
CpuTicks machineTicks() {
    // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
    const auto numbers = leadingNumbers("/proc/stat", "cpu ");
    CpuTicks ticks;
    for (std::size_t i = 0; i < std::min<std::size_t>(numbers.size(), 8); ++i) {
        ticks.total += numbers[i];
        if (i != 3 && i != 4) ticks.busy += numbers[i];
    }
    return ticks;
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 600.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (!(seconds >= 10.0) || seconds > 36000.0 || rounds < 1) {
        std::fprintf(stderr,
                     "usage: offline_diarizer_overlap_bench [seconds 10..36000] [rounds >= 1]\n");
        return 2;
    }
    const int online = ::get_nprocs();
    const int allowed = allowedCpus();
    const double loadBefore = loadAverage();
    const OfflineDiarizerConfig config;
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.1f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    }
    const ArrayAudioSampleSource source(std::move(samples));
    const OfflineDiarizerModels models = spendingModels();
    OfflineDiarizerManager manager(config);
    manager.initialize(models);

    std::size_t overlappedSegments = 0, sequentialSegments = 0;
    const auto overlapped = [&] {
        overlappedSegments = manager.process(source, 0.0).segments.size();
    };
    const auto sequential = [&] { sequentialSegments = runSequential(source, models, config); };
    overlapped();  // warm-up
    sequential();
    if (overlappedSegments != sequentialSegments) {
        std::fprintf(stderr, "the two sides disagree: %zu and %zu segments\n", overlappedSegments,
                     sequentialSegments);
        return 1;
    }
    std::vector<double> overlappedTimes, sequentialTimes;
    const CpuTicks ticksBefore = machineTicks();
    const double ownBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            overlappedTimes.push_back(timed(overlapped));
            sequentialTimes.push_back(timed(sequential));
        } else {
            sequentialTimes.push_back(timed(sequential));
            overlappedTimes.push_back(timed(overlapped));
        }
    }
    // The others' share of the machine while the rounds ran: its busy time less this process's.
    const CpuTicks ticksAfter = machineTicks();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double ticks = ticksAfter.total - ticksBefore.total;
    double othersBusy = -1.0;
    if (ticks > 0.0 && wall > 0.0) {
        const double busyCores = (ticksAfter.busy - ticksBefore.busy) / ticks * online;
        othersBusy = std::max(0.0, busyCores - (processCpuSeconds() - ownBefore) / wall);
    }
    const double o = median(overlappedTimes);
    const double s = median(sequentialTimes);
    std::printf("%.0f s of audio, %zu segments\n", seconds, overlappedSegments);
    std::printf(
        "manager (overlapped stages): median %.1f ms; stages in turn: median %.1f ms; %d rounds\n",
        o * 1e3, s * 1e3, rounds);
    std::printf("speed-up of the overlap: %.2fx (goal: at least 1.6x)\n", s / o);
    std::printf(
        "cores: %d online, %d allowed; load average %.2f before the rounds; other processes "
        "kept %.2f cores busy during them\n",
        online, allowed, loadBefore, othersBusy);
    const double idleBefore = online - loadBefore;
    const double idleDuring = online - othersBusy;
    if (allowed < 2 || (loadBefore >= 0.0 && idleBefore < 2.0) ||
        (othersBusy >= 0.0 && idleDuring < 2.0)) {
        std::printf(
            "WARNING: the two sides burn CPU time and need two idle cores; this run had "
            "%s. The speed-up above is not meaningful: run it again on a quiet machine.\n",
            allowed < 2 ? "fewer than two CPUs allowed" : "fewer than two idle cores");
    }
    return 0;
}
