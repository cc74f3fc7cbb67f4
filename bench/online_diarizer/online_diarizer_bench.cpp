// Ten minutes of 16 kHz audio through DiarizerManager::performCompleteDiarization with models
// that hand back ready-made outputs (two local speakers per chunk), so only the diarizer's own
// work is timed: copies, masks, speaker assignment and segment building. Prints the real-time
// factor (audio seconds per second of processing); the goal is over 1000x.
//
// A warm-up run first, then the median of the rounds.
//
// Usage: online_diarizer_bench [minutes of audio, default 10] [rounds, default 7]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ml/CallableModel.hpp"
#include "sonaveil/diarization/online/DiarizerManager.hpp"

using namespace sonaveil;
using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr std::int64_t kFrames = 589;

DiarizerModels readyMadeModels() {
    // Local speaker 0 in the first 250 frames, speaker 1 in the next 250, silence after.
    MultiArray segments({1, kFrames, 7}, MultiArrayDataType::float32);
    for (std::int64_t f = 0; f < kFrames; ++f) {
        segments.setValue(f * 7 + (f < 250 ? 1 : f < 500 ? 2 : 0), 1.0);
    }
    MultiArray embedding({3, 256}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 256; ++i) embedding.setValue(i, std::sin(0.1 * double(i)));

    ModelDescription description;
    auto segmentation = CallableModel::make(
        description, [segments](const FeatureProvider&, platform::ml::ModelState*) {
            return CallableModel::Features{{"segments", segments}};
        });
    auto embedder = CallableModel::make(
        description, [embedding](const FeatureProvider&, platform::ml::ModelState*) {
            return CallableModel::Features{{"embedding", embedding}};
        });
    return {segmentation, embedder, 0.0};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const auto count = static_cast<std::size_t>(minutes * 60.0 * 16000.0);
    std::vector<float> audio(count);
    for (std::size_t i = 0; i < count; ++i) audio[i] = 0.3f * std::sin(0.05f * float(i % 10000));
    const DiarizerModels models = readyMadeModels();

    std::size_t segments = 0;
    const auto once = [&] {
        DiarizerManager manager;
        manager.initialize(models);
        const auto start = std::chrono::steady_clock::now();
        segments = manager.performCompleteDiarization(audio).segments.size();
        return secondsSince(start);
    };
    once();  // warm-up
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) times.push_back(once());
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double audioSeconds = double(count) / 16000.0;
    std::printf("audio %.0f s, %zu segments, median %.4f s over %d rounds\n", audioSeconds,
                segments, median, rounds);
    std::printf("real-time factor: %.0fx (goal: over 1000x)\n", audioSeconds / median);
    return 0;
}
